// Wallpapers: the workspace wallpapers, the wallpapers keyed by the appearance owner's own keys
// and the login-screen (greeter) background. The document names the pictures by URI; the module
// adds a file record per picture (its cloud name and MD5), compares and merges by those records,
// and moves the pictures themselves (wallpaper_files.h).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

// One picture: where it is on the machine that wrote the record, its name in the cloud and the
// lower-case hexadecimal MD5 of its content (the last element of its path when the file was not
// there). Two records are the same picture when cloud name and MD5 are equal (hexadecimal MD5s
// without regard to case); the URI does not count.
struct File {
  std::string URI{};        // uri
  std::string CloudName{};  // cloud_name
  std::string Md5{};        // md5

  bool operator==(const File&) const = default;
};

bool SamePicture(const File& a, const File& b);

// The file records of the workspace wallpapers, in workspace order.
using FileList = std::vector<File>;

struct Background {
  static constexpr std::string_view kName = "background";

  std::string Version{};                                              // version: "1.0", "2.0"
  std::string GreeterBackground{};                                    // greeter_background
  std::optional<std::vector<std::string>> BackgroundURIs{};           // background_uris
  std::string SlideShow{};                                            // slide_show (1.0)
  std::optional<std::map<std::string, std::string>> SlideShowV2{};    // slide_show_config (2.0)
  std::optional<std::map<std::string, std::string>> WallpaperUris{};  // wallpaper_uris (2.0)
  std::optional<FileList> Workspace{};                                // workspace
  std::optional<File> Greeter{};                                      // greeter
  std::optional<std::map<std::string, File>> Wallpapers{};            // wallpaper

  bool operator==(const Background&) const = default;
};

void ReadRecord(MemberReader& in, Background& record);
nlohmann::ordered_json WriteRecord(const Background& record);

// At most this many workspace wallpapers have file records.
inline constexpr size_t kWorkspaceFiles = 4;
// The file records a document may carry: far more workspaces than any desktop makes records for
// (kWorkspaceFiles), and keyed wallpapers for 16 screens of 16 workspaces each. Each record may
// fetch a picture, so a document with more is refused rather than read.
inline constexpr size_t kMaxWorkspaceRecords = 32;
inline constexpr size_t kMaxKeyedRecords = 256;

class BackgroundModule final : public Module {
 public:
  BackgroundModule() = default;
  explicit BackgroundModule(Background value) : record(std::move(value)) {}

  std::string Name() const override { return std::string(Background::kName); }
  std::unique_ptr<Module> Model() const override { return std::make_unique<BackgroundModule>(); }
  std::unique_ptr<Module> Clone() const override {
    return std::make_unique<BackgroundModule>(*this);
  }
  Status Decode(std::string_view json) override;
  std::string Encode() const override { return EncodeDocument(WriteRecord(record)); }
  // Format "2.0" compares the slide-show settings, the keyed URIs and the pictures of the keys
  // both sides have; format "1.0" the slide show alone when either side has one, else the
  // workspace pictures; every format then the greeter picture. A missing greeter record compares
  // as an empty one.
  bool Equal(const Module& other) const override;
  // A copy whose URI members follow its file records, for the owner of `current` (this
  // machine's document). Every URI in it, of a record or of a member, is one the file step made
  // present here (fetchedURIs) or one `current` has; a record or member with any other takes
  // `current`'s instead.
  std::unique_ptr<Module> GenCache(const Module& current) const override;
  // Unlike the other modules, the version becomes this machine's.
  void Merge(const Module& current, const Module& cache) override;
  std::string Version() const override { return record.Version; }

  // Makes the file records of a document read from the appearance owner: when there is no
  // workspace record, or a greeter URI without a greeter record. Reads the pictures for their
  // MD5s: a picture that is there but cannot be read, or is too large, fails it, and the record
  // is left as it was.
  Status Parse();

  Background record;
  // The URIs of the records the wallpaper file step made present on this machine; not part of
  // the document.
  std::set<std::string> fetchedURIs;
};

// Every file record of `record`: workspace, keyed wallpapers, greeter.
std::vector<File> FileRecords(const Background& record);
// The URIs of every file record of `record`.
std::set<std::string> PictureURIs(const Background& record);

// The paths of every picture `record` names (workspace, keyed wallpapers, greeter), for the
// records whose URI makes a path.
std::set<std::string> PicturePaths(const Background& record);

}  // namespace korvel::sync::modules
