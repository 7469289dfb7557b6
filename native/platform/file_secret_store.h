#pragma once
// The secret store on disk, kept outside the data folder the backend is handed.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "native/platform/secret_store.h"
#include "native/platform/user_folders.h"

namespace qv {

// One file per item: <root>/<hex(service)>/<hex(account)>, files 0600, folders 0700,
// written atomically. Names are hex-encoded so no service or account can reach outside root.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path root);
  // $XDG_DATA_HOME/quorvel/secrets, else ~/.local/share/quorvel/secrets with the home of
  // homeFolder; why there is none when there is no home.
  static Result<std::filesystem::path, std::string> defaultRoot(
      const Environment& environment, const PasswordHome& passwordHome = passwordDatabaseHome);

  [[nodiscard]] int read(std::string_view service, std::string_view account, Bytes& out) override;
  int update(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
  int add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
  int remove(std::string_view service, std::string_view account) override;
  int accounts(std::string_view service, std::vector<std::string>& out) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path itemPath(std::string_view service, std::string_view account) const;
  int write(std::string_view service, std::string_view account, std::span<const uint8_t> data);
  std::filesystem::path root_;
  std::mutex mutex_;
};

}  // namespace qv
