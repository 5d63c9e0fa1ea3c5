/*
 * Turns an error code, with the detail text that came with it, into the wording a user sees: a
 * title, a sub-line, an icon name and a short list of fixes. describe_error is the entry point; it
 * settles the phone's name, has lookup pick the entry, then stamps the raw code and detail onto
 * the result. lookup tests the codes from top to bottom and returns at the first match, so a
 * narrower case has to stand before the general one. Nothing here keeps state or takes a lock; the
 * texts depend on the arguments alone.
 */
#include <orbilune/app/error_catalogue.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace orbilune {

// The noun that the texts put after "this". `os` is tested first, so "windows" gives "PC" whatever
// the host is; otherwise only `host` counts, and "mac" on a "linux" host gives "computer".
std::string_view device_word(std::string_view os, std::string_view host) {
  if (os == "windows") return "PC";
  return host == "mac" ? "Mac" : "computer";
}

namespace {

// Whole-string, case-sensitive match; a code that merely begins with a listed one doesn't count.
bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  for (auto c : codes)
    if (code == c) return true;
  return false;
}

// Leaves `code` and `detail` unset; describe_error fills them in for every entry alike.
ErrorInfo entry(std::string title, std::string sub, std::string icon, std::vector<std::string> fixes) {
  ErrorInfo e;
  e.title = std::move(title);
  e.sub = std::move(sub);
  e.icon = std::move(icon);
  e.fixes = std::move(fixes);
  return e;
}

// The port of the node's start error "port {}: Address already in use" (the
// port that ORBILUNE_PORT asked for was taken), else none.
std::optional<std::string_view> port_in_use(std::string_view detail) {
  constexpr std::string_view head = "port ", tail = ": Address already in use";
  // `head` contains no colon and `tail` starts with one, so the two can't overlap in `detail`.
  // Passing both tests means the text is at least as long as both together, and the subtraction
  // below can't wrap around.
  if (!detail.starts_with(head) || !detail.ends_with(tail)) return std::nullopt;
  // "port 5000: Address already in use" leaves "5000".
  std::string_view port = detail.substr(head.size(), detail.size() - head.size() - tail.size());
  // One to five ASCII digits. Nothing between head and tail, or a word there, gives none, so only
  // digits reach the shell command quoted in the E-LISTEN fix.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // A view into the caller's `detail`, valid only as long as that text is.
  return port;
}

// Expects `peer` to be filled already, since titles embed it as it stands. `endpoint` is used only
// by the E-NET-ISOLATED entry.
ErrorInfo lookup(std::string_view code, std::string_view detail, std::string_view peer, std::string_view endpoint,
                 std::string_view device) {
  // Nothing was dialled: the way to the phone has to come from the phone.
  if (code == "E-NO-ADDR")
    return entry(fmt::format("This {} doesn't know where {} is", device, peer),
                 "It hasn't seen the phone on this Wi-Fi, and no address is saved for it.", "location_searching",
                 {fmt::format("Open Orbilune on the phone: it finds this {} and connects", device),
                  "Or scan the QR code under Pair a new phone… with the phone",
                  "Both devices need to be on the same Wi-Fi"});
  // Four codes share one text; the result still carries the exact code, because describe_error
  // copies it in afterwards.
  if (is_one_of(code, {"E-DIAL", "E-CONNECT", "E-TIMEOUT", "E-UNREACHABLE"}))
    return entry(fmt::format("Couldn't reach {}", peer), "The phone didn't answer.", "wifi_find",
                 {"Orbilune is open on the phone", "Both devices are on the same Wi-Fi",
                  "The phone isn't on a guest network"});
  if (code == "E-NET-LOST")
    return entry(fmt::format("Lost connection to {}", peer), "Tried to reconnect for 30 seconds.", "wifi_off",
                 {"Both devices are on the same Wi-Fi", "The phone isn't on a guest network",
                  "Orbilune is still open on the phone"});
  if (code == "E-NET-ISOLATED")
    return entry("This Wi-Fi keeps devices apart", fmt::format("Your phone and this {} can't see each other here.", device),
                 "wifi_off",
                 {"Use another network, or turn off guest mode", "Turn off VPN on both devices",
                  fmt::format("On the phone, connect by IP: {}", endpoint)});
  if (code == "E-BUSY")
    return entry("Already connected to another device", "Only one phone and one computer can be connected at a time.",
                 "devices", {fmt::format("Stop the other session on the phone or this {}", device), "Then try again"});
  // The node's words when a dial to a trusted phone met another key after IK
  // was refused: not a key problem to retry, another device to tell apart.
  if (code == "E-HANDSHAKE" && detail.starts_with("the device at "))
    return entry(fmt::format("This isn't {}", peer),
                 fmt::format("Another device answered at {}'s address.", peer), "gpp_maybe",
                 {fmt::format("Check that {} is on and on this Wi-Fi, then try again", peer),
                  "If it is a new phone, pair it with the code from the phone"});
  // Reached only when the detail doesn't start with "the device at "; placed above the previous
  // test, it would hide that entry.
  if (code == "E-HANDSHAKE")
    return entry("Couldn't set up a secure connection",
                 fmt::format("The phone and this {} couldn't agree on keys.", device), "gpp_maybe",
                 {"Try again", "If you reset Orbilune on the phone, forget it in Settings \u2192 Phones and pair again"});
  // `device` is compared with the word device_word returns, so a change to "Mac" there must be
  // made here too.
  if (code == "E-VERSION")
    return entry("Update Orbilune on your phone", fmt::format("This {} and your phone use different versions.", device),
                 "system_update",
                 {"Update Orbilune from Google Play",
                  device == "Mac" ? std::string("Update this Mac app if it's older")
                                  : fmt::format("Update Orbilune on this {} if it's older", device),
                  "Then connect again"});
  if (code == "E-DECLINED")
    return entry("Pairing was declined", "One side didn't confirm the code.", "block",
                 {"Start again from your phone", "Check that the codes match before accepting"});
  if (code == "E-SAS-TIMEOUT")
    return entry("The code expired", "Codes are valid for 60 seconds.", "timer_off",
                 {"Start again from your phone", "Confirm the code on both devices within a minute"});
  if (code == "E-CONSENT-DENIED")
    return entry("Screen sharing wasn't allowed", "Android asks every time you start mirroring.",
                 "cancel_presentation",
                 {"Tap Start now when your phone asks to share its screen", "Keep the phone unlocked while connecting"});
  if (code == "E-A11Y-OFF")
    return entry("Remote control is off",
                 "You can still watch. Turn on Orbilune Control to use your mouse and keyboard.", "touch_app",
                 {"Open Accessibility settings on your phone", "Choose Installed apps \u2192 Orbilune Control",
                  "Turn it on and tap Allow"});
  if (code == "E-A11Y-KILLED")
    return entry("Your phone stopped Orbilune control", "Battery saving on some phones turns it off.", "battery_alert",
                 {"Set Orbilune's battery use to Unrestricted",
                  "Turn Orbilune Control back on in Accessibility settings"});
  if (code == "E-AUDIO-DENIED")
    return entry("Audio wasn't allowed", fmt::format("{} didn't allow Orbilune to share its sound.", peer), "volume_off",
                 {"Turn on Play audio again and tap Allow on the phone",
                  "Or allow Microphone for Orbilune in the phone's app settings"});
  // A detail, when present, replaces the stock sub-line word for word.
  if (code == "E-AUDIO-FAILED")
    return entry("Couldn't play the phone's audio",
                 detail.empty() ? std::string("The phone couldn't start audio capture.") : std::string(detail),
                 "volume_off", {"Turn Play audio off and on again", "Some apps don't allow their sound to be shared"});
  // Without a recognisable port in the detail, this block returns nothing and control falls to the
  // general entry at the end, which shows the detail itself.
  if (code == "E-LISTEN") {
    if (auto port = port_in_use(detail))
      return entry(fmt::format("Another program is using port {}", *port),
                   fmt::format("ORBILUNE_PORT asks for that port, so phones can't connect to this {}.", device), "lan",
                   {fmt::format("Quit the program that holds port {} (ss -ltnp 'sport = :{}' names it), then Try again",
                                *port, *port),
                    "Or unset ORBILUNE_PORT and reopen Orbilune: it then picks a free port"});
  }
  // Catches every code not matched above. The sub-line is never blank unless code and detail both
  // are: an unlisted "E-X" with no detail shows "E-X".
  return entry("Something went wrong", std::string(detail.empty() ? code : detail), "error",
               {"Check both devices are on the same Wi-Fi", "Reopen Orbilune on the phone", "Try again"});
}

}  // namespace

// Returns a record for any code, known or not.
ErrorInfo describe_error(std::string_view code, std::string_view detail, std::string_view peer_name,
                         std::string_view lan_endpoint, std::string_view device) {
  // An empty name becomes "your phone", so E-DIAL reads "Couldn't reach your phone".
  std::string_view peer = peer_name.empty() ? std::string_view("your phone") : peer_name;
  ErrorInfo e = lookup(code, detail, peer, lan_endpoint, device);
  // Caps the list at three fixes. The entries above hold two or three, so this takes effect only
  // if a longer one is added.
  if (e.fixes.size() > 3) e.fixes.resize(3);
  e.code = std::string(code);
  e.detail = std::string(detail);
  return e;
}

}  // namespace orbilune
