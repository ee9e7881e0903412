// Audio: which desktop events play a sound.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "sync/modules/record_module.h"

namespace korvel::sync::modules {

// Plain switches, off until a document sets them. A member added here is compared by == at once,
// but is read, written and merged only after it gets a row in kSoundEffectFields.
struct SoundEffect {
  // Handled like the other switches when read, written, compared and merged: turning it off leaves
  // their stored values alone.
  bool Enabled = false;                  // enabled
  bool AudioVolumeChange = false;        // audio_volume_change
  bool CameraShutter = false;            // camera_shutter
  bool CompleteCopy = false;             // complete_copy
  bool CompletePrint = false;            // complete_print
  bool DesktopLogin = false;             // desktop_login
  bool DesktopLogout = false;            // desktop_logout
  bool DeviceAdded = false;              // device_added
  bool DeviceRemoved = false;            // device_removed
  bool DialogErrorCritical = false;      // dialog_error_critical
  bool DialogError = false;              // dialog_error
  bool DialogErrorSerious = false;       // dialog_error_serious
  bool Message = false;                  // message
  bool PowerPlug = false;                // power_plug
  bool PowerUnplug = false;              // power_unplug
  bool PowerUnplugBatteryLow = false;    // power_unplug_battery_low
  bool ScreenCaptureComplete = false;    // screen_capture_complete
  bool ScreenCapture = false;            // screen_capture
  bool SuspendResume = false;            // suspend_resume
  bool SystemShutdown = false;           // system_shutdown
  bool TrashEmpty = false;               // trash_empty
  bool XKorvelAppSentToDesktop = false;  // x_korvel_app_sent_to_desktop

  bool operator==(const SoundEffect&) const = default;
};

// One row ties a document key to the member it fills, so the same table can serve reading, writing
// and merging. The table's size is fixed at 22: a further row without a new size does not compile,
// while a row removed would leave an empty key and a null member pointer at the end.
struct SoundEffectField {
  std::string_view key;
  // A pointer to member, not to a value: it picks the switch out of whichever record is at hand.
  // With the row {"message", &SoundEffect::Message}, value.*field is value.Message.
  bool SoundEffect::*field;
};

// Every switch of the sound-effect record, in document order.
inline constexpr std::array<SoundEffectField, 22> kSoundEffectFields = {{
    {"enabled", &SoundEffect::Enabled},
    {"audio_volume_change", &SoundEffect::AudioVolumeChange},
    {"camera_shutter", &SoundEffect::CameraShutter},
    {"complete_copy", &SoundEffect::CompleteCopy},
    {"complete_print", &SoundEffect::CompletePrint},
    {"desktop_login", &SoundEffect::DesktopLogin},
    {"desktop_logout", &SoundEffect::DesktopLogout},
    {"device_added", &SoundEffect::DeviceAdded},
    {"device_removed", &SoundEffect::DeviceRemoved},
    {"dialog_error_critical", &SoundEffect::DialogErrorCritical},
    {"dialog_error", &SoundEffect::DialogError},
    {"dialog_error_serious", &SoundEffect::DialogErrorSerious},
    {"message", &SoundEffect::Message},
    {"power_plug", &SoundEffect::PowerPlug},
    {"power_unplug", &SoundEffect::PowerUnplug},
    {"power_unplug_battery_low", &SoundEffect::PowerUnplugBatteryLow},
    {"screen_capture_complete", &SoundEffect::ScreenCaptureComplete},
    {"screen_capture", &SoundEffect::ScreenCapture},
    {"suspend_resume", &SoundEffect::SuspendResume},
    {"system_shutdown", &SoundEffect::SystemShutdown},
    {"trash_empty", &SoundEffect::TrashEmpty},
    {"x_korvel_app_sent_to_desktop", &SoundEffect::XKorvelAppSentToDesktop},
}};

struct Audio {
  static constexpr std::string_view kName = "audio";

  std::string Version{};                      // version
  // Absent and present with the switches off are different states: WriteRecord gives null for the
  // first and an object of 22 false values for the second, and == finds them unequal.
  std::optional<SoundEffect> SoundEffects{};  // soundeffect

  bool operator==(const Audio&) const = default;
};

void ReadRecord(MemberReader& in, Audio& record);
nlohmann::ordered_json WriteRecord(const Audio& record);
// Version counts as well, since this is the defaulted == of Audio.
bool SameSettings(const Audio& a, const Audio& b);
// Every sound-effect switch, one by one; a document without the sound-effect record is handled
// as MergeSubRecord says.
void MergeRecord(Audio& cloud, const Audio& local, const Audio& cache);

using AudioModule = RecordModule<Audio>;

}  // namespace korvel::sync::modules
