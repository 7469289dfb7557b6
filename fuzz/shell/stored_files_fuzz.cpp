// The files read back at launch, each from arbitrary bytes. The first input byte picks the
// reader; the rest is the stored text. Whatever a reader accepts must write back to text that
// reads as the same value. Readers that take a path get a file in one temporary folder made
// per process.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "native/base/codec.h"
#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/text.h"
#include "native/links/integration_registry_entry.h"
#include "native/links/integration_suggestion_state.h"
#include "native/platform/file_secret_store.h"
#include "native/platform/file_user_defaults.h"
#include "native/platform/headless/memory_secret_store.h"
#include "native/platform/headless/memory_user_defaults.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_trust_store.h"
#include "native/shell/account_store.h"
#include "native/shell/bar_window.h"
#include "tests/support/remote_memory_store.h"

namespace fs = std::filesystem;

namespace {

using qv::fuzz::check;
using qv::fuzz::line;

// The process's one temporary folder, removed with the statics at exit. What is made from it
// later (the secret store) is destroyed before it.
struct Scratch {
  // mkdtemp writes the chosen name over the X's in tmpl's own buffer, so path can be set only
  // after the call.
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "qv-stored-files-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr);
    path = tmpl;
  }
  ~Scratch() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The folder is made on the first call, so a process whose inputs need no path makes none.
const fs::path& scratch() {
  static const Scratch made;
  return made.path;
}

// The text is parsed a second time on its own, to check the anchor reader against plain JSON: a
// point may come only from an object with x and y whose members are all numbers.
void barAnchor(std::string_view text) {
  auto point = qv::BarGeometry::parseAnchor(text);
  auto json = qv::parseJson(text);
  if (!point) return;
  check(json && json->is_object() && json->contains("x") && json->contains("y"));
  for (const auto& [key, value] : json->items()) check(value.is_number());
  // JSON has no number for infinity or NaN, so only finite points can be expected to survive the
  // round trip.
  if (!std::isfinite(point->x) || !std::isfinite(point->y)) return;
  qv::BarGeometry::writeAnchor(scratch(), *point);
  auto back = qv::BarGeometry::readAnchor(scratch());
  check(back && back->x == point->x && back->y == point->y);
}

// The file is rewritten for each input, so nothing saved by an earlier one remains. Text that is
// not a JSON object must read as empty defaults, which is why expected falls back to an empty
// object.
void userDefaults(std::string_view text) {
  const fs::path file = scratch() / "defaults.json";
  check(qv::atomicWrite(file, std::string(text), 0600).ok());
  qv::FileUserDefaults defaults(file);
  auto json = qv::parseJson(text);
  qv::Json expected = json && json->is_object() ? std::move(*json) : qv::Json::object();
  qv::MemoryUserDefaults blobs;
  for (const auto& [key, value] : expected.items()) {
    // The typed getters below are called only to show that they cope with a value of any type;
    // their results are not compared.
    check(defaults.object(key) == value);
    (void)defaults.boolValue(key), (void)defaults.integer(key), (void)defaults.number(key);
    (void)defaults.string(key);
    // Only some values have a data form; those bytes must come back unchanged from the in-memory
    // defaults as well.
    if (auto bytes = defaults.data(key)) {
      blobs.setData(key, *bytes);
      check(blobs.data(key) == bytes);
    }
  }
  // The set must leave the other keys alone. If the input already has a "fuzz" key, both sides
  // replace its value.
  defaults.set("fuzz", qv::Json(text.size()));
  expected["fuzz"] = text.size();
  // What was saved reads back as the same values.
  qv::FileUserDefaults again(file);
  for (const auto& [key, value] : expected.items()) check(again.object(key) == value);
}

// The first three lines are the service, the account and a stray file's name, and what remains is
// the value. The declarators run left to right, each taking its line off rest, so their order is
// the input format.
void secretItems(std::string_view rest) {
  static qv::FileSecretStore store(scratch() / "secrets");
  std::string service(line(rest)), account(line(rest)), name(line(rest));
  qv::Bytes value(rest.begin(), rest.end());
  // The store is static and outlives one input, so a leftover item of the same name would make the
  // first add report a duplicate.
  store.remove(service, account);
  // Names are hex in one file name each (the item's atomic-write temporary adds 38 bytes),
  // so longer ones cannot be stored: a plain failure.
  if (service.size() > 127 || account.size() > 108) {
    // Each byte takes two hex digits after a one-letter prefix: 127 service bytes give 255
    // characters, and 108 account bytes give 217, or 255 with the temporary's 38. That is the
    // usual limit for one file name.
    check(store.add(service, account, value) == qv::SecretStatus::ioError);
    return;
  }
  check(store.add(service, account, value) == qv::SecretStatus::success);
  check(store.add(service, account, value) == qv::SecretStatus::duplicateItem);
  qv::Bytes read;
  check(store.read(service, account, read) == qv::SecretStatus::success && read == value);
  // Reversing gives other bytes of the same length, so the read after update shows the change
  // unless the value is empty or a palindrome.
  qv::Bytes reversed(value.rbegin(), value.rend());
  check(store.update(service, account, reversed) == qv::SecretStatus::success);
  check(store.read(service, account, read) == qv::SecretStatus::success && read == reversed);

  // A stray file beside the items: every account listed must be one that reads.
  const fs::path folder = store.root() / ("s" + qv::hexEncode(qv::asBytes(service)));
  std::string stray = "a" + name;
  // The stray name must be a legal single file name and must not be the item's own file, or
  // planting it would overwrite the item under test. Its limit of 199 bytes leaves room for a
  // temporary suffix.
  bool plantable = stray.size() < 200 && stray.find('/') == std::string::npos &&
                   stray.find('\0') == std::string::npos && stray != "a" + qv::hexEncode(qv::asBytes(account));
  if (plantable) check(qv::atomicWrite(folder / stray, "x", 0600).ok());
  std::vector<std::string> accounts;
  check(store.accounts(service, accounts) == qv::SecretStatus::success);
  check(std::find(accounts.begin(), accounts.end(), account) != accounts.end());
  // A stray whose name happens to be hex, such as 6162, may be listed as an account; if it is,
  // reading it has to succeed.
  for (const auto& a : accounts) check(store.read(service, a, read) == qv::SecretStatus::success);
  std::error_code ec;
  // The stray goes before the next input, which may use the same service folder in the shared
  // store.
  if (plantable) fs::remove(folder / stray, ec);
  check(store.remove(service, account) == qv::SecretStatus::success);
  check(store.read(service, account, read) == qv::SecretStatus::itemNotFound);
}

// The text is planted as the stored session in a fresh memory store. Reading it has three allowed
// outcomes: an error with a description, no session, or a JSON object.
void accountSession(std::string_view text) {
  qv::MemorySecretStore secrets;
  check(secrets.add(qv::AccountStore::kService, qv::AccountStore::kAccount, qv::asBytes(text)) == 0);
  qv::AccountStore store(secrets);
  auto result = store.read();
  if (!result) {
    check(!result.error().description.empty());
    return;
  }
  const std::optional<qv::Json>& session = *result;
  if (!session) return;
  check(session->is_object());
  // A true result from write means the session was refused, so only stored sessions reach the
  // comparison.
  if (store.write(*session)) return;  // not a session the app would store
  auto again = store.read();
  check(again.ok() && *again == session);
}

// The round trip is made twice: once through the Json value, and once through its dumped text,
// which also catches a value that changes when it is written out as characters.
void trustStore(std::string_view text) {
  auto json = qv::parseJson(text);
  if (!json) return;
  auto read = qv::RemoteTrustStore::fromJson(*json);
  if (!read) return;
  const qv::RemoteTrustStore& store = *read;
  auto written = store.toJson();
  check(qv::RemoteTrustStore::fromJson(written) == store);
  auto reread = qv::parseJson(qv::dumpJson(written));
  check(reread && qv::RemoteTrustStore::fromJson(*reread) == store);
}

// Arbitrary bytes stand in the owner's record, and load must still return usable keys, from that
// record or in place of it.
void macKeys(std::string_view text) {
  const std::string owner = "owner-1";
  const std::string mine = qv::RemoteKeyLoader::account(owner);
  qv::RemoteMemoryStore store;
  store.items[mine] = qv::Bytes(text.begin(), text.end());
  // This record belongs to another account name; the checks after the first load require it to be
  // gone.
  store.items["mac-keys-0000000000000000"] = qv::Bytes{'{', '}'};
  auto first = qv::RemoteKeyLoader::load(store, owner, true);
  check(first && first->keys != nullptr && first->keys->ms().size() == 87 && first->keys->mx().size() == 87);
  // Only this owner's record is left, and at most one kept copy of a record it could not use.
  check(store.items.count(mine) == 1 && store.items.size() <= 2);
  for (const auto& [account, bytes] : store.items) check(account == mine || account.starts_with(mine + ".unreadable-"));
  // What load leaves behind restores the same keys.
  auto second = qv::RemoteKeyLoader::load(store, owner, true);
  check(second && second->keys->ms() == first->keys->ms() && second->keys->mx() == first->keys->mx());
  check(second->macId == first->macId);
  // Saving an id must change only the id: the third load has to return it together with the same
  // signing key text.
  qv::RemoteKeyLoader::saveMacId(store, owner, std::string("mac-1"));
  auto third = qv::RemoteKeyLoader::load(store, owner, true);
  check(third && third->macId == std::optional<std::string>("mac-1") && third->keys->ms() == first->keys->ms());
}

// Both limits are inclusive and an empty list passes. Length is counted in graphemes, so a string
// may hold many more bytes than the limit.
bool bounded(const std::vector<std::string>& list, size_t count, size_t length) {
  if (list.size() > count) return false;
  return std::all_of(list.begin(), list.end(),
                     [&](const std::string& s) { return !s.empty() && qv::graphemeCount(s) <= length; });
}

// Entries are checked one by one after reading, so an input may yield fewer entries than it lists,
// or none, without failing.
void integrationRegistry(std::string_view text) {
  auto json = qv::parseJson(text);
  if (!json) return;
  auto entries = qv::IntegrationRegistryEntry::registry(*json);
  check(entries.size() <= qv::IntegrationRegistryEntry::maxEntries);
  for (const auto& e : entries) {
    check(qv::IntegrationSuggestionState::valid(e.id));
    check(!e.name.empty() && qv::graphemeCount(e.name) <= 80);
    check(bounded(e.useCases, 6, 120) && bounded(e.hosts, 20, 253) && bounded(e.pathPrefixes, 20, 200));
    check(bounded(e.bundleIDs, 20, 200) && bounded(e.titleKeywords, 20, 80));
    for (const auto& k : e.titleKeywords) check(qv::graphemeCount(k) >= 3);
    // Lowering a host again must change nothing, which shows that it was already in lower case.
    for (const auto& h : e.hosts) check(qv::toLower(h) == h);
  }
}

// Reading the state has no failure result: any text gives a state, and that state must already
// keep the limits, hold valid slugs and survive being written and read.
void promptState(std::string_view text) {
  using State = qv::IntegrationSuggestionState;
  State state = State::fromData(text);
  check(state.recentPromptTimestamps.size() <= State::maxRecentPrompts);
  check(state.neverAskToolkitSlugs.size() <= State::maxNeverAsk);
  std::set<std::string> seen;
  // insert reports false for a slug already seen, so a duplicate fails the check.
  for (const auto& id : state.neverAskToolkitSlugs) check(State::valid(id) && seen.insert(id).second);
  for (const auto* times : {&state.lastPromptAtByToolkit, &state.snoozedUntilByToolkit})
    for (const auto& [id, t] : *times) check(State::valid(id) && std::isfinite(t) && t >= 0);
  auto data = state.data();
  check(data.has_value());
  check(State::fromData(*data) == state);
}

}  // namespace

// The remainder picks the reader, so bytes 2, 10 and 18 all lead to secretItems.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      barAnchor(text);
      break;
    case 1:
      userDefaults(text);
      break;
    case 2:
      secretItems(text);
      break;
    case 3:
      accountSession(text);
      break;
    case 4:
      trustStore(text);
      break;
    case 5:
      macKeys(text);
      break;
    case 6:
      integrationRegistry(text);
      break;
    case 7:
      promptState(text);
      break;
  }
  return 0;
}
