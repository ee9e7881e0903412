/*
 * Reads, writes, compares and merges the audio record. Three of the four functions loop over
 * kSoundEffectFields, reaching each switch through its member pointer, so that table alone decides
 * which switches travel through the document.
 */
#include "sync/modules/audio.h"

namespace korvel::sync::modules {

void ReadRecord(MemberReader& in, Audio& record) {
  in.Read("version", record.Version);
  in.ReadRecord("soundeffect", record.SoundEffects, [](MemberReader& effects, SoundEffect& value) {
    for (const auto& [key, field] : kSoundEffectFields) effects.Read(key, value.*field);
  });
}

nlohmann::ordered_json WriteRecord(const Audio& record) {
  // Stays null when there is no record, which keeps a document without one distinct from a
  // document with the switches off.
  nlohmann::ordered_json effects = nullptr;
  if (record.SoundEffects) {
    effects = nlohmann::ordered_json::object();
    for (const auto& [key, field] : kSoundEffectFields) {
      effects[std::string(key)] = (*record.SoundEffects).*field;
    }
  }
  return {{"version", record.Version}, {"soundeffect", std::move(effects)}};
}

bool SameSettings(const Audio& a, const Audio& b) { return a == b; }

void MergeRecord(Audio& cloud, const Audio& local, const Audio& cache) {
  MergeSubRecord(cloud.SoundEffects, local.SoundEffects, cache.SoundEffects,
                 [](SoundEffect& cloudEffects, const SoundEffect& localEffects,
                    const SoundEffect& cachedEffects) {
                   for (const auto& entry : kSoundEffectFields) {
                     TakeIfChanged(cloudEffects.*entry.field, localEffects.*entry.field,
                                   cachedEffects.*entry.field);
                   }
                 });
}

}  // namespace korvel::sync::modules
