// Two complete documents of every settings module but the wallpapers, for tests of the sync
// engine.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

// Two complete documents per module, members in the module's order, every field different
// between them; A carries version "1", B version "2".
struct ModuleDocs {
  // Matched by its text, exactly and case-sensitively: it is both what ModuleDocsOf looks for and
  // the key under which strict_form.cpp files the module's form. It points at a string literal, so
  // nothing has to free it.
  const char* name;
  // strict_form.cpp derives the module's allowed layout from this text and `b` together, so a
  // member put into one must go into the other with the same kind of value. How a number is
  // written matters too: 10.5 and 12.0 for font_size make a form that takes any number, while 48
  // and 36 for icon_size make one that refuses 48.5.
  std::string a;
  // Arrays may differ in length from those in `a`, as docked_apps does with two entries against
  // one, because only the shape of the elements is compared. The dock's plugins may even differ in
  // members (`a` has a tray, this one has none), since strict_form.cpp leaves that object's
  // content free.
  std::string b;
};

// Hands out one shared list, so references into it stay valid until the process winds down its
// statics. A module added here also gains a strict form, as strict_form.cpp walks this same list.
inline const std::vector<ModuleDocs>& AllModuleDocs() {
  // Built on the first call, and only once even when several threads arrive together. Adjacent raw
  // strings are joined with nothing between them, so each piece has to carry its own comma at the
  // seam; a lost one makes the text invalid JSON, which shows up as a parse exception when the
  // strict forms are built.
  static const std::vector<ModuleDocs> docs = {
      {"appearance",
       R"({"font_size":10.5,"gtk":"Flat","icon":"Vintage","cursor":"Arrow",)"
       R"("font_standard":"Noto Sans","font_monospace":"Noto Mono","version":"1"})",
       R"({"font_size":12.0,"gtk":"Flat Dark","icon":"Flow","cursor":"Hand",)"
       R"("font_standard":"Sans","font_monospace":"Mono","version":"2"})"},
      {"audio",
       R"({"version":"1","soundeffect":{"enabled":true,"audio_volume_change":false,)"
       R"("camera_shutter":true,"complete_copy":false,"complete_print":true,)"
       R"("desktop_login":false,"desktop_logout":true,"device_added":false,)"
       R"("device_removed":true,"dialog_error_critical":false,"dialog_error":true,)"
       R"("dialog_error_serious":false,"message":true,"power_plug":false,"power_unplug":true,)"
       R"("power_unplug_battery_low":false,"screen_capture_complete":true,)"
       R"("screen_capture":false,"suspend_resume":true,"system_shutdown":false,)"
       R"("trash_empty":true,"x_korvel_app_sent_to_desktop":false}})",
       R"({"version":"2","soundeffect":{"enabled":false,"audio_volume_change":true,)"
       R"("camera_shutter":false,"complete_copy":true,"complete_print":false,)"
       R"("desktop_login":true,"desktop_logout":false,"device_added":true,)"
       R"("device_removed":false,"dialog_error_critical":true,"dialog_error":false,)"
       R"("dialog_error_serious":true,"message":false,"power_plug":true,"power_unplug":false,)"
       R"("power_unplug_battery_low":true,"screen_capture_complete":false,)"
       R"("screen_capture":true,"suspend_resume":false,"system_shutdown":true,)"
       R"("trash_empty":false,"x_korvel_app_sent_to_desktop":true}})"},
      {"dock",
       R"({"version":"1","icon_size":48,"window_size_efficient":40,"window_size_fashion":60,)"
       R"("display_mode":"fashion","hide_mode":"smart","position":"bottom",)"
       R"("docked_apps":["files.desktop","term.desktop"],)"
       R"("plugins":{"clock":{"format":24,"show":true},"tray":{"items":["x",{"y":null}]}}})",
       R"({"version":"2","icon_size":36,"window_size_efficient":30,"window_size_fashion":50,)"
       R"("display_mode":"efficient","hide_mode":"keep","position":"left",)"
       R"("docked_apps":["web.desktop"],"plugins":{"clock":{"format":12}}})"},
      {"launcher", R"({"version":"1","display_mode":"category","fullscreen":false})",
       R"({"version":"2","display_mode":"free","fullscreen":true})"},
      {"network",
       R"({"version":"1","connections":[{"type":"wifi","filename":"home",)"
       R"("contents":"W2Nvbm5lY3Rpb25dCmlkPWhvbWUK"},)"
       R"({"type":"wired","filename":"office","contents":""}]})",
       R"({"version":"2","connections":[{"type":"wifi","filename":"cafe",)"
       R"("contents":"cHNrPWNvZmZlZQo="}]})"},
      {"peripherals",
       R"({"version":"1","mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":false}})",
       R"({"version":"2","mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":true}})"},
      {"power", R"({"version":"1","screen_black_lock":true,"sleep_lock":false})",
       R"({"version":"2","screen_black_lock":false,"sleep_lock":true})"},
      {"screen_edge",
       R"({"version":"1","left_bottom":"","left_top":"launcher","right_bottom":"workspace",)"
       R"("right_top":"desktop"})",
       R"({"version":"2","left_bottom":"desktop","left_top":"","right_bottom":"launcher",)"
       R"("right_top":"workspace"})"},
      {"screensaver",
       R"({"version":"1","battery_delay":300,"line_power_delay":600,)"
       R"("lock_screen_at_awake":true,"current":"flurry"})",
       R"({"version":"2","battery_delay":60,"line_power_delay":-1,)"
       R"("lock_screen_at_awake":false,"current":"ripple"})"},
      {"updater",
       R"({"version":"1","auto_clean":true,"auto_check_updates":false,)"
       R"("auto_download_updates":true,"smart_mirror_enabled":false,)"
       R"("source_check_enabled":true})",
       R"({"version":"2","auto_clean":false,"auto_check_updates":true,)"
       R"("auto_download_updates":false,"smart_mirror_enabled":true,)"
       R"("source_check_enabled":false})"},
  };
  return docs;
}

// The documents of `name`; throws for a module without any.
inline const ModuleDocs& ModuleDocsOf(std::string_view name) {
  // The first entry of a name wins here, whereas the strict forms keep the last, so names have to
  // stay unique for the two to agree.
  for (const auto& docs : AllModuleDocs()) {
    // Comparing with a string_view compares characters, not the address held in `name`.
    if (docs.name == name) return docs;
  }
  // A logic_error because the list is fixed at build time: an unknown name is a mistake in the
  // calling test, not a condition to recover from.
  throw std::logic_error("no documents for " + std::string(name));
}

}  // namespace korvel::test
