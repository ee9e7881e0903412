// What the settings modules share: a module value is a plain record wrapped in RecordModule, and
// each module supplies four functions over its record, found next to the record:
//   void ReadRecord(MemberReader& in, Record& record);        members of a decoded document
//   nlohmann::ordered_json WriteRecord(const Record& record);  the document, in member order
//   bool SameSettings(const Record& a, const Record& b);
//   void MergeRecord(Record& cloud, const Record& local, const Record& cache);
// Each record names its module in `static constexpr std::string_view kName` and has a string
// member `Version`.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sync/module.h"

namespace korvel::sync::modules {

// A document's top-level object. Fails on a text that is not JSON, nests deeper than
// JsonWithinDepth allows, holds more than kDocumentValueLimit values, or is not an object; the
// texts quote nothing of the document.
Result<nlohmann::json> ParseDocument(std::string_view text);

// The compact text of a document; text that is not valid UTF-8 is replaced, never refused.
std::string EncodeDocument(const nlohmann::ordered_json& document);

// Reads members of one object of a document into record fields. The first fault (a member of the
// wrong type or out of range) is kept for Result; later reads still run but cannot hide it. An
// absent or null member leaves the field as it is. Faults name the member by its path in the
// document ("soundeffect.enabled"), never its value.
class MemberReader {
 public:
  explicit MemberReader(const nlohmann::json& object);

  // A reader of `object`, found at `name` below this one, that shares this reader's fault.
  MemberReader Nested(const nlohmann::json& object, std::string_view name) const;

  void Read(std::string_view key, std::string& field);
  void Read(std::string_view key, bool& field);
  void Read(std::string_view key, double& field);
  void Read(std::string_view key, std::int64_t& field);   // integers only
  void Read(std::string_view key, std::uint32_t& field);  // 0 to 2^32-1
  // Absent or null stays absent; a null element reads as the empty string.
  void Read(std::string_view key, std::optional<std::vector<std::string>>& field);

  // A sub-record: absent or null stays absent, an object is read by `readFields` (called with a
  // nested reader and a zero record) into `field`.
  template <typename T, typename ReadFields>
  void ReadRecord(std::string_view key, std::optional<T>& field, ReadFields readFields) {
    if (const nlohmann::json* object = Object(key)) {
      MemberReader nested = Nested(*object, key);
      T value{};
      readFields(nested, value);
      field = std::move(value);
    }
  }

  // The member `key` when it is an object (Object) or an array (Array); nullptr when it is absent
  // or null, and also (with a fault) when it is anything else.
  const nlohmann::json* Object(std::string_view key);
  const nlohmann::json* Array(std::string_view key);

  // Records `what` as the fault of member `key` unless an earlier fault is kept.
  void Fault(std::string_view key, std::string_view what);

  Status Result() const;

 private:
  MemberReader(const nlohmann::json& object, std::string path,
               std::shared_ptr<std::optional<std::string>> fault);
  // The member `key`, nullptr when absent or null.
  const nlohmann::json* Find(std::string_view key) const;
  bool Want(std::string_view key, const nlohmann::json& value, bool fits, std::string_view type);

  const nlohmann::json& object_;
  std::string path_;
  std::shared_ptr<std::optional<std::string>> fault_;
};

// Absent lists are written as null.
nlohmann::ordered_json ListJson(const std::optional<std::vector<std::string>>& list);

// The merge of one field: a value the user changed here since the last synchronisation (local
// differs from cache) replaces the cloud's.
template <typename T>
void TakeIfChanged(T& cloud, const T& local, const T& cache) {
  if (!(local == cache)) cloud = local;
}

// The merge of a sub-record that a document may lack, field by field by `mergeFields` when all
// three documents have it. Without a local record there is no local change to carry, and without
// a cached one no way to tell which side changed a field: the cloud's record stays. A cloud
// document without the record takes this machine's whole, since nothing in the cloud is lost by
// that and writing the merge back must not strip the owner's settings.
template <typename T, typename MergeFields>
void MergeSubRecord(std::optional<T>& cloud, const std::optional<T>& local,
                    const std::optional<T>& cache, MergeFields mergeFields) {
  if (!local) return;
  if (!cloud) {
    cloud = local;
    return;
  }
  if (!cache) return;
  mergeFields(*cloud, *local, *cache);
}

// Decodes the document `json` into `record` with the record's ReadRecord; on failure `record` is
// left as it was.
template <typename Record>
Status DecodeRecord(std::string_view json, Record& record) {
  const std::string name(Record::kName);
  const auto object = ParseDocument(json);
  if (!object) return Fail(object.error().Wrap("decode " + name));
  MemberReader in(*object);
  Record fresh;
  ReadRecord(in, fresh);
  if (auto read = in.Result(); !read) return Fail(read.error().Wrap("decode " + name));
  record = std::move(fresh);
  return {};
}

template <typename Record>
class RecordModule final : public Module {
 public:
  RecordModule() = default;
  explicit RecordModule(Record value) : record(std::move(value)) {}

  std::string Name() const override { return std::string(Record::kName); }
  std::unique_ptr<Module> Model() const override { return std::make_unique<RecordModule>(); }
  std::unique_ptr<Module> Clone() const override { return std::make_unique<RecordModule>(*this); }

  Status Decode(std::string_view json) override { return DecodeRecord(json, record); }
  std::string Encode() const override { return EncodeDocument(WriteRecord(record)); }

  bool Equal(const Module& other) const override { return SameSettings(record, Of(other)); }
  std::unique_ptr<Module> GenCache(const Module&) const override { return Clone(); }
  void Merge(const Module& current, const Module& cache) override {
    MergeRecord(record, Of(current), Of(cache));
  }
  std::string Version() const override { return record.Version; }

  Record record;

 private:
  static const Record& Of(const Module& value) {
    return dynamic_cast<const RecordModule&>(value).record;
  }
};

}  // namespace korvel::sync::modules
