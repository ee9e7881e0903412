// The wallpaper pictures on disk and in the cloud store: paths from URIs, MD5s, the upload of the
// pictures this machine's document names and the download of the ones it lacks. A cloud
// document names paths on another machine, so a download writes only into the user's
// custom-wallpaper directory, never through a symbolic link below it and never over an existing
// file.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sync/modules/background.h"
#include "sync/storage/cloud_storage.h"

namespace korvel::sync::modules {

// The largest picture that is uploaded or downloaded.
inline constexpr std::int64_t kPictureSizeLimit = 10 * 1024 * 1024;
// The appearance service's directory for the user's own wallpapers, under HOME.
inline constexpr std::string_view kCustomWallpaperDir =
    ".config/korvel/zvk-daemon/appearance/custom-wallpapers";

// The path a wallpaper URI names: a URI beginning with "/" is the path, otherwise what follows
// its first seven characters (the "file://" scheme). Fails on a URI that makes no absolute path.
Result<std::string> PathFromURI(std::string_view uri);
// The last element of a URI's path ("a.jpg" of "file:///x/a.jpg").
std::string LastElement(std::string_view uri);
// The lower-case hexadecimal MD5 of the regular file at `path`, read once, piece by piece.
// FIFOs, devices and directories are refused without being opened for data.
// Files larger than kPictureSizeLimit are refused unread ("file is too large: <path>").
Result<std::string> PictureMD5(const std::string& path);

struct DownloadTarget {
  std::string path;
  // Not the URI's own path: the picture goes to the custom-wallpaper directory, mode 0600.
  bool redirected = false;
};
// Where a fetched picture for `uri` is put: the URI's own path when it lies inside `customDir`
// (with plain elements only), else `customDir` joined with the URI's last element, which must be
// a plain file name.
Result<DownloadTarget> DownloadTargetOf(std::string_view uri, const std::string& customDir);

class WallpaperFiles {
 public:
  // `home`: the user's home directory, under which kCustomWallpaperDir lies.
  WallpaperFiles(storage::CloudStorage& store, std::string home);

  // Uploads, each as a new version under "background/files/<cloud name>", the pictures of the
  // keyed wallpapers, then the workspaces in order, then the greeter; the first failure stops.
  // A picture is sent when its path is one `localPaths` (what this machine's document names)
  // has, or lies in the custom-wallpaper directory (the daemon's own); a record that is the same
  // picture as one of `inCloud` (the cloud document's records) and is neither needs no upload.
  // Any other record fails ("... is not this machine's picture"), and so does a file that is no
  // regular file whose content is a picture (storage::IsPicture): "not a picture: <path>".
  // Records with an empty URI are skipped.
  Status Upload(const Background& record, const std::set<std::string>& localPaths,
                const std::vector<File>& inCloud);
  // Makes every picture of the record present here, fetching the missing ones, and points the
  // URIs at the local copies; the first failure stops. Records with an empty URI are skipped.
  // A fetched picture is on disk (fsync) before it gets its name; temporary files that earlier
  // downloads left behind are removed first.
  Status Download(Background& record);

  std::string CustomDir() const;

 private:
  Status UploadFile(const File& file, const std::set<std::string>& localPaths,
                    const std::vector<File>& inCloud);
  Status DownloadFile(File& file);
  // Removes the temporary files of downloads a crash interrupted, below the custom directory.
  void RemoveLeftovers() const;
  // The picture already here for `file`: at its URI's path when that is the same picture (same
  // MD5), else in the custom-wallpaper directory under the URI's last element when that is the
  // same picture too (or the record has no MD5: its MD5 is that name), or under the other name a
  // download gives a picture whose own name is taken. Empty when none.
  std::string CheckFileExist(const File& file, const std::string& path) const;
  // Streams the cloud picture `key` into a new file at the target (mode 0644 at the URI's own
  // path, 0600 when redirected) and answers "file://" and its path. Permission denied at the
  // URI's own path redirects it.
  Result<std::string> WriteBackground(const std::string& key, const DownloadTarget& target);

  storage::CloudStorage& store_;
  std::string home_;
};

}  // namespace korvel::sync::modules
