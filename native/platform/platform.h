#pragma once
// The platform services the application runs on, handed to the application delegate as
// one bundle. Each member is an interface of native/platform; the headless platform owns
// implementations of all of them.

namespace qv {

class Application;
class Dialogs;
class ProcessLauncher;
class SecretStore;
class UserDefaults;

struct Platform {
  Application* application = nullptr;
  ProcessLauncher* processes = nullptr;
  Dialogs* dialogs = nullptr;
  SecretStore* secrets = nullptr;
  UserDefaults* defaults = nullptr;
};

}  // namespace qv
