#pragma once
// pagelift's two roads: the text of a PDF by page, and the text recognised in an image.
// Each prints its result on standard output and returns the exit status.

#include <string>

namespace qv::pagelift {

int printPdfText(const std::string& path);
int printImageText(const std::string& path);

// Writes all of `bytes` to standard output; false when that fails (a full disk, a closed
// pipe).
bool writeOut(const std::string& bytes);

}  // namespace qv::pagelift
