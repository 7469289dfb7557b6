#pragma once
// Text recognition with tesseract and its English data, shared by the application and
// pagelift. The recogniser library is opened only when first needed, so a program that
// never recognises text does not pay for loading it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Pix;

namespace qv {

class TextRecognition {
 public:
  // Opens the recogniser with the English data; nothing when it cannot load.
  static std::unique_ptr<TextRecognition> open();
  ~TextRecognition();
  TextRecognition(const TextRecognition&) = delete;
  TextRecognition& operator=(const TextRecognition&) = delete;

  // The text lines found, in reading order, each without its line feed, empty lines left
  // out; nothing when recognition fails. Whole-page layout analysis, as the recogniser's
  // command line does by default.
  std::optional<std::vector<std::string>> lines(Pix* image);
  // The same for packed pixels: 1, 3 or 4 bytes per pixel (grey, RGB, RGBA), rows top first.
  std::optional<std::vector<std::string>> lines(const uint8_t* pixels, int width, int height, int bytesPerPixel,
                                                int bytesPerLine);

 private:
  struct Library;
  TextRecognition() = default;
  std::optional<std::vector<std::string>> recognise();
  std::unique_ptr<Library> lib_;
  void* api_ = nullptr;
};

}  // namespace qv
