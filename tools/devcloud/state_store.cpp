#include "devcloud/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvel::devcloud {

namespace {

constexpr std::string_view kSuffix = ".json";

// Names become file names.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 128 && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

korvel::Status WriteAtomically(const std::filesystem::path& file, const std::string& content) {
  std::string temp = file.string() + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return Fail("create " + temp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == content.size() && fsync(fd) == 0;
  const int savedErrno = errno;
  close(fd);
  if (!written || rename(temp.c_str(), file.c_str()) != 0) {
    const std::string reason = std::strerror(written ? errno : savedErrno);
    unlink(temp.c_str());
    return Fail("write " + file.string() + ": " + reason);
  }
  return {};
}

}  // namespace

StateStore::StateStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

korvel::Status StateStore::Load() {
  if (dir_.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Fail("create " + dir_.string() + ": " + ec.message());
  std::lock_guard lock(mutex_);
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const auto& path = entry.path();
    const std::string name = path.stem().string();
    if (path.extension() != kSuffix || !ValidName(name)) continue;  // leftovers of a crash too
    std::ifstream in(path);
    Json value = Json::parse(in, nullptr, false);
    if (value.is_discarded()) return Fail(path.string() + ": not a JSON document");
    documents_[name] = std::move(value);
  }
  if (ec) return Fail("read " + dir_.string() + ": " + ec.message());
  return {};
}

Json StateStore::Get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = documents_.find(name);
  return found == documents_.end() ? Json() : found->second;
}

korvel::Status StateStore::Put(const std::string& name, Json value) {
  return Update(name, [&](Json& document) {
    document = std::move(value);
    return true;
  });
}

korvel::Status StateStore::Update(const std::string& name,
                                  const std::function<bool(Json&)>& change) {
  if (!ValidName(name)) return Fail("invalid state name: " + name);
  std::lock_guard lock(mutex_);
  const auto found = documents_.find(name);
  Json document = found == documents_.end() ? Json() : found->second;
  if (!change(document)) return {};
  if (auto persisted = Persist(name, document); !persisted) return persisted;
  documents_[name] = std::move(document);
  return {};
}

korvel::Status StateStore::Persist(const std::string& name, const Json& value) const {
  if (dir_.empty()) return {};
  return WriteAtomically(dir_ / (name + std::string(kSuffix)), value.dump(2) + "\n");
}

}  // namespace korvel::devcloud
