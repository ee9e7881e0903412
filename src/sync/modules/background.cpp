/*
 * Compares, merges and adapts wallpaper documents in which a picture appears both as a plain URI
 * and as a file record of URI, cloud name and MD5. Parse makes the records from a document's URIs,
 * Equal and Merge work largely on those records, and GenCache turns records back into URIs this
 * machine can use. GenCache needs fetchedURIs filled beforehand, as URIs from elsewhere otherwise
 * give way to local ones. Workspace records are matched by position, so their order has to survive
 * reading and writing.
 */
#include "sync/modules/background.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "sync/modules/wallpaper_files.h"

namespace korvel::sync::modules {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Followed by the position in BackgroundURIs: with kWorkspaceFiles at 4, Parse makes workspace0 to
// workspace3.
constexpr std::string_view kWorkspacePrefix = "workspace";
constexpr std::string_view kGreeterCloudName = "greeter";

// These live as long as the program, so FilesOf and EntriesOf can return references to them; a
// temporary would dangle.
const std::vector<File> kNoFiles{};
const std::map<std::string, std::string> kNoEntries{};

const std::vector<File>& FilesOf(const std::optional<std::vector<File>>& list) {
  return list ? *list : kNoFiles;
}

const std::map<std::string, std::string>& EntriesOf(
    const std::optional<std::map<std::string, std::string>>& map) {
  return map ? *map : kNoEntries;
}

bool SameFiles(const std::vector<File>& a, const std::vector<File>& b) {
  // Passing both ends makes lists of different length unequal instead of reading past the shorter
  // one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SamePicture);
}

void ReadFile(MemberReader& in, File& file) {
  in.Read("uri", file.URI);
  in.Read("cloud_name", file.CloudName);
  in.Read("md5", file.Md5);
}

// Fills a local map and assigns it at the end, so a faulty value leaves field untouched. A null
// value becomes an empty string, while a number, as in {"a": 1}, is a fault.
void ReadStringMap(MemberReader& in, std::string_view key,
                   std::optional<std::map<std::string, std::string>>& field) {
  const json* object = in.Object(key);
  if (!object) return;
  std::map<std::string, std::string> entries;
  for (const auto& [name, value] : object->items()) {
    if (value.is_null()) {
      entries[name];
    } else if (value.is_string()) {
      entries[name] = value.get<std::string>();
    } else {
      return in.Fault(key, fmt::format("a value is a {}, not a string", value.type_name()));
    }
  }
  field = std::move(entries);
}

ordered_json FileJson(const File& file) {
  ordered_json out;
  out["uri"] = file.URI;
  out["cloud_name"] = file.CloudName;
  out["md5"] = file.Md5;
  return out;
}

ordered_json StringMapJson(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return nullptr;
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : *map) out[key] = value;
  return out;
}

std::vector<std::string> URIsOf(const std::vector<File>& files) {
  std::vector<std::string> uris;
  uris.reserve(files.size());
  for (const File& file : files) uris.push_back(file.URI);
  return uris;
}

// A picture's file record as this machine has it. Only a picture that is not there gets its
// name for an MD5: one that is there but cannot be read, or is too large, would be taken for
// another machine's picture of that name.
Result<File> LocalFile(const std::string& uri, std::string cloudName) {
  // Md5 starts as the last path element, say b.jpg, and is overwritten only once the content has
  // been hashed.
  File file{.URI = uri, .CloudName = std::move(cloudName), .Md5 = LastElement(uri)};
  auto path = ExistingPathFromURI(uri);
  if (!path) {
    KLOG_DEBUG("wallpaper {} names no file: {}", uri, path.error().Text());
    return file;
  }
  bool missing = false;
  auto md5 = PictureMD5(*path, &missing);
  if (md5) {
    file.Md5 = std::move(*md5);
  } else if (missing) {
    KLOG_DEBUG("wallpaper {} not read: {}", uri, md5.error().Text());
  } else {
    return Fail(md5.error());
  }
  return file;
}

const Background& Of(const Module& value) {
  // The reference form throws std::bad_cast when value is another kind of module.
  return dynamic_cast<const BackgroundModule&>(value).record;
}

}  // namespace

bool SamePicture(const File& a, const File& b) {
  return a.CloudName == b.CloudName && SameMD5(a.Md5, b.Md5);
}

void ReadRecord(MemberReader& in, Background& record) {
  in.Read("version", record.Version);
  in.Read("greeter_background", record.GreeterBackground);
  in.Read("background_uris", record.BackgroundURIs);
  in.Read("slide_show", record.SlideShow);
  ReadStringMap(in, "slide_show_config", record.SlideShowV2);
  ReadStringMap(in, "wallpaper_uris", record.WallpaperUris);
  if (const json* list = in.Array("workspace")) {
    // Checked before the items are read, so a list of 33 is refused whole.
    if (list->size() > kMaxWorkspaceRecords) {
      return in.Fault("workspace", fmt::format("more than {} records", kMaxWorkspaceRecords));
    }
    std::vector<File> files;
    for (size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      // Added before the null test so a null item keeps its place as an empty record: [a, null, b]
      // gives three records, and b stays at index 2 for the comparison and merge by position.
      File& file = files.emplace_back();
      if (item.is_null()) continue;
      const std::string name = fmt::format("workspace[{}]", i);
      if (!item.is_object()) {
        return in.Fault(name, fmt::format("a {}, not an object", item.type_name()));
      }
      MemberReader fields = in.Nested(item, name);
      ReadFile(fields, file);
    }
    // Reached only when the items have passed the checks above; a fault there leaves Workspace as
    // it was, though members read earlier may already be set.
    record.Workspace = std::move(files);
  }
  in.ReadRecord("greeter", record.Greeter, ReadFile);
  if (const json* map = in.Object("wallpaper")) {
    if (map->size() > kMaxKeyedRecords) {
      return in.Fault("wallpaper", fmt::format("more than {} records", kMaxKeyedRecords));
    }
    std::map<std::string, File> files;
    for (const auto& [key, item] : map->items()) {
      File& file = files[key];
      if (item.is_null()) continue;
      const std::string name = fmt::format("wallpaper.{}", key);
      if (!item.is_object()) {
        return in.Fault(name, fmt::format("a {}, not an object", item.type_name()));
      }
      MemberReader fields = in.Nested(item, name);
      ReadFile(fields, file);
    }
    record.Wallpapers = std::move(files);
  }
}

ordered_json WriteRecord(const Background& record) {
  ordered_json out;
  out["version"] = record.Version;
  out["greeter_background"] = record.GreeterBackground;
  out["background_uris"] = ListJson(record.BackgroundURIs);
  out["slide_show"] = record.SlideShow;
  out["slide_show_config"] = StringMapJson(record.SlideShowV2);
  out["wallpaper_uris"] = StringMapJson(record.WallpaperUris);
  if (record.Workspace) {
    out["workspace"] = ordered_json::array();
    for (const File& file : *record.Workspace) out["workspace"].push_back(FileJson(file));
  } else {
    out["workspace"] = nullptr;
  }
  out["greeter"] = record.Greeter ? FileJson(*record.Greeter) : ordered_json(nullptr);
  if (record.Wallpapers) {
    out["wallpaper"] = ordered_json::object();
    for (const auto& [key, file] : *record.Wallpapers) out["wallpaper"][key] = FileJson(file);
  } else {
    out["wallpaper"] = nullptr;
  }
  return out;
}

Status BackgroundModule::Decode(std::string_view json) { return DecodeRecord(json, record); }

bool BackgroundModule::Equal(const Module& other) const {
  const Background& a = record;
  const Background& b = Of(other);
  if (a.Version != b.Version) return false;
  if (a.Version == "2.0") {
    if (EntriesOf(a.SlideShowV2) != EntriesOf(b.SlideShowV2)) return false;
    if (EntriesOf(a.WallpaperUris) != EntriesOf(b.WallpaperUris)) return false;
    if (a.Wallpapers && b.Wallpapers) {
      for (const auto& [key, file] : *a.Wallpapers) {
        // A key found on one side alone is passed over, so records under {a, b} and {b, c} are
        // compared at b.
        const auto theirs = b.Wallpapers->find(key);
        if (theirs != b.Wallpapers->end() && !SamePicture(file, theirs->second)) return false;
      }
    }
  } else if (a.Version == "1.0") {
    if (!a.SlideShow.empty() || !b.SlideShow.empty()) return a.SlideShow == b.SlideShow;
    if (!SameFiles(FilesOf(a.Workspace), FilesOf(b.Workspace))) return false;
  }
  // With a version other than 1.0 and 2.0, this is the sole comparison after the version itself.
  return SamePicture(a.Greeter.value_or(File{}), b.Greeter.value_or(File{}));
}

// Works on a copy in three steps whose order matters: records with an unknown URI give way to
// local ones, the URI members are rebuilt from the records, and URI members left without a record
// are checked last. Rebuilding first would copy unknown URIs into the members.
std::unique_ptr<Module> BackgroundModule::GenCache(const Module& current) const {
  auto cache = std::make_unique<BackgroundModule>(*this);
  Background& out = cache->record;
  const Background& local = Of(current);
  // What the owner may be given: a URI the file step made present here, or one this machine's
  // document already has. A document names the files the next pass uploads, so a URI from
  // another machine's document that nothing fetched must not reach it.
  std::set<std::string> known = fetchedURIs;
  known.merge(PictureURIs(local));
  known.insert(local.GreeterBackground);
  if (local.BackgroundURIs)
    known.insert(local.BackgroundURIs->begin(), local.BackgroundURIs->end());
  if (local.WallpaperUris) {
    for (const auto& [key, uri] : *local.WallpaperUris) known.insert(uri);
  }
  const auto isKnown = [&known](const std::string& uri) {
    return uri.empty() || known.contains(uri);
  };
  const auto allKnown = [&isKnown](const auto& files) {
    return std::all_of(files.begin(), files.end(), [&](const File& f) { return isKnown(f.URI); });
  };

  // The whole record is swapped, not just its URI, so cloud name and MD5 still describe the
  // picture the URI leads to.
  if (out.Greeter && !isKnown(out.Greeter->URI)) out.Greeter = local.Greeter;
  // One unknown URI replaces the whole list: with three workspaces and one not fetched, the three
  // cloud records give way to the local list.
  if (!allKnown(FilesOf(out.Workspace))) out.Workspace = local.Workspace;
  if (out.Wallpapers) {
    const bool fetched = std::all_of(out.Wallpapers->begin(), out.Wallpapers->end(),
                                     [&](const auto& entry) { return isKnown(entry.second.URI); });
    if (!fetched) out.Wallpapers = local.Wallpapers;
  }

  if (out.Greeter) out.GreeterBackground = out.Greeter->URI;
  if (out.Workspace && !out.Workspace->empty()) out.BackgroundURIs = URIsOf(*out.Workspace);
  if (out.Wallpapers && !out.Wallpapers->empty()) {
    std::map<std::string, std::string> uris;
    for (const auto& [key, file] : *out.Wallpapers) uris[key] = file.URI;
    out.WallpaperUris = std::move(uris);
  }
  // URI members that no record backs.
  if (!isKnown(out.GreeterBackground)) out.GreeterBackground = local.GreeterBackground;
  if (out.BackgroundURIs &&
      !std::all_of(out.BackgroundURIs->begin(), out.BackgroundURIs->end(), isKnown)) {
    out.BackgroundURIs = local.BackgroundURIs;
  }
  if (out.WallpaperUris && !std::all_of(out.WallpaperUris->begin(), out.WallpaperUris->end(),
                                        [&](const auto& entry) { return isKnown(entry.second); })) {
    out.WallpaperUris = local.WallpaperUris;
  }
  return cache;
}

// The member record holds the cloud document and takes the result. As a rule, a part that differs
// between current and cache was changed here and wins; otherwise the cloud's part stays.
void BackgroundModule::Merge(const Module& current, const Module& cache) {
  const Background& local = Of(current);
  const Background& cached = Of(cache);
  Background& cloud = record;
  cloud.Version = local.Version;
  if (local.SlideShowV2 != cached.SlideShowV2) cloud.SlideShowV2 = local.SlideShowV2;
  // The URIs decide for the records too, and both are taken together so that a key's URI and
  // record come from the same document.
  if (local.WallpaperUris != cached.WallpaperUris) {
    cloud.WallpaperUris = local.WallpaperUris;
    cloud.Wallpapers = local.Wallpapers;
  }
  if (local.SlideShow != cached.SlideShow) cloud.SlideShow = local.SlideShow;

  if (local.Greeter && cached.Greeter) {
    if (SamePicture(*local.Greeter, *cached.Greeter) && cloud.Greeter) {
      // Unchanged here, so the cloud's name and MD5 stay and the URI becomes the one used on this
      // machine.
      cloud.Greeter->URI = local.Greeter->URI;
    } else {
      // Changed here, or a cloud document without a greeter record: this machine's picture.
      cloud.Greeter = local.Greeter;
    }
  } else if (local.Greeter) {
    cloud.Greeter = local.Greeter;
    cloud.GreeterBackground = local.Greeter->URI;
  }

  const std::vector<File>& localFiles = FilesOf(local.Workspace);
  const std::vector<File>& cachedFiles = FilesOf(cached.Workspace);
  std::vector<File> cloudFiles = FilesOf(cloud.Workspace);
  // Only positions present in the three lists can be compared. With 4 local, 3 cached and 2 cloud
  // records, common is 2: positions 0 and 1 are compared, then local 2 and 3 are appended.
  const size_t common = std::min({localFiles.size(), cachedFiles.size(), cloudFiles.size()});
  for (size_t i = 0; i < common; ++i) {
    if (SamePicture(localFiles[i], cachedFiles[i])) {
      // Unchanged here: the cloud's picture stays, known by this machine's URI.
      const std::string old = cloudFiles[i].URI;
      // Other positions may share this URI, so they are changed along with it. old has to be a
      // copy, since the loop overwrites cloudFiles[i].URI itself.
      for (File& file : cloudFiles) {
        if (file.URI == old) file.URI = localFiles[i].URI;
      }
    } else {
      cloudFiles[i] = localFiles[i];
    }
  }
  // Cloud records past the end of the local list stay: 5 cloud and 3 local records still give 5.
  for (size_t i = common; i < localFiles.size(); ++i) {
    if (i < cloudFiles.size()) {
      cloudFiles[i] = localFiles[i];
    } else {
      cloudFiles.push_back(localFiles[i]);
    }
  }
  if (!localFiles.empty()) {
    // Taken before the move below empties cloudFiles.
    cloud.BackgroundURIs = URIsOf(cloudFiles);
    cloud.Workspace = std::move(cloudFiles);
  }
  KLOG_DEBUG("[background local change] merge end : {}", Encode());
}

// Builds the three kinds of record in locals and assigns them after the last failure return. If
// either test asks for work, the three are rebuilt, including those already present.
Status BackgroundModule::Parse() {
  const bool noWorkspace = !record.Workspace || record.Workspace->empty();
  const bool greeterMissing = !record.GreeterBackground.empty() && !record.Greeter;
  if (!noWorkspace && !greeterMissing) return {};

  std::vector<File> workspace;
  const std::vector<std::string> noURIs;
  const auto& uris = record.BackgroundURIs ? *record.BackgroundURIs : noURIs;
  for (size_t i = 0; i < uris.size() && i < kWorkspaceFiles; ++i) {
    auto file = LocalFile(uris[i], fmt::format("{}{}", kWorkspacePrefix, i));
    if (!file) return Fail(file.error());
    workspace.push_back(std::move(*file));
  }
  std::optional<std::map<std::string, File>> wallpapers;
  if (record.WallpaperUris) {
    if (record.WallpaperUris->size() > kMaxKeyedRecords) {
      return Fail(fmt::format("more than {} keyed wallpapers", kMaxKeyedRecords));
    }
    wallpapers.emplace();
    for (const auto& [key, uri] : *record.WallpaperUris) {
      // The key itself serves as the cloud name.
      auto file = LocalFile(uri, key);
      if (!file) return Fail(file.error());
      (*wallpapers)[key] = std::move(*file);
    }
  }
  File greeter;
  if (!record.GreeterBackground.empty()) {
    auto file = LocalFile(record.GreeterBackground, std::string(kGreeterCloudName));
    if (!file) return Fail(file.error());
    greeter = std::move(*file);
  }
  record.Workspace = workspace.empty() ? std::nullopt : std::optional(std::move(workspace));
  record.Wallpapers = std::move(wallpapers);
  // Set even without a greeter URI; the empty record then compares like a missing one in Equal.
  record.Greeter = std::move(greeter);
  return {};
}

std::vector<File> FileRecords(const Background& record) {
  // A copy, in which a picture used twice appears twice; PictureURIs folds repeated URIs into one.
  std::vector<File> files = FilesOf(record.Workspace);
  if (record.Wallpapers) {
    for (const auto& [key, file] : *record.Wallpapers) files.push_back(file);
  }
  if (record.Greeter) files.push_back(*record.Greeter);
  return files;
}

std::set<std::string> PictureURIs(const Background& record) {
  std::set<std::string> uris;
  for (const File& file : FileRecords(record)) uris.insert(file.URI);
  return uris;
}

std::set<std::string> PicturePaths(const Background& record) {
  std::set<std::string> paths;
  for (const std::string& uri : PictureURIs(record)) {
    // A URI that gives no path is skipped, so the result can be smaller than that of PictureURIs.
    if (auto path = ExistingPathFromURI(uri)) paths.insert(*path);
  }
  return paths;
}

}  // namespace korvel::sync::modules
