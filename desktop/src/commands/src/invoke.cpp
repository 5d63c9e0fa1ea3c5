/*
 * Carries a page call from its name and payload to a command body and back to a reply. The name is
 * looked up in the command table, the arguments are read, a page channel is resolved if one is
 * declared, and then run calls the body and encodes its result as JSON. A failure in an earlier
 * step answers with an error before any body has run. invoke_command wraps the same path for
 * callers that want the reply as a return value.
 */
#include "orbilune/commands/invoke.hpp"

#include <orbilune/app/events.hpp>
#include <orbilune/app/settings.hpp>
#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/video.hpp>
#include <orbilune/commands/call_args.hpp>
#include <orbilune/commands/command_table.hpp>
#include <orbilune/commands/connection_commands.hpp>
#include <orbilune/commands/page_commands.hpp>
#include <orbilune/commands/pairing_commands.hpp>
#include <orbilune_proto/input.hpp>

#include <optional>
#include <variant>
#include <vector>

namespace orbilune {

namespace {

using nlohmann::json;

// Commands without a result answer with JSON null, so the text of a successful reply is still
// valid JSON.
CommandReply ok_null() { return CommandReply{false, "null"}; }
CommandReply ok_json(std::string text) { return CommandReply{false, std::move(text)}; }
CommandReply fail(std::string text) { return CommandReply{true, std::move(text)}; }

// Moves the argument out, so an index is to be taken once. T must be the exact type stored for the
// argument's kind, such as std::uint16_t for a port; std::get throws std::bad_variant_access on a
// mismatch.
template <class T>
T take(std::vector<ArgValue>& args, std::size_t i) {
  return std::get<T>(std::move(args[i]));
}

// Relies on `a` matching the command's table entry in count, order and type. A channel is passed
// separately, already resolved, rather than taken from `a`.
CommandReply run(Shared& shared, CommandId id, std::vector<ArgValue> a, std::shared_ptr<VideoChannel> channel) {
  using C = CommandId;
  switch (id) {
    case C::accept_pair: accept_pair(shared, take<bool>(a, 0)); return ok_null();
    case C::decline_pair: decline_pair(shared); return ok_null();
    case C::connect: connect(shared, take<std::string>(a, 0)); return ok_null();
    case C::connect_manual: connect_manual(shared, take<std::string>(a, 0), take<std::uint16_t>(a, 1)); return ok_null();
    case C::retry: retry(shared); return ok_null();
    case C::stop_session: stop_session(shared); return ok_null();
    case C::dismiss_error: dismiss_error(shared); return ok_null();
    case C::forget_peer: forget_peer(shared, take<std::string>(a, 0)); return ok_null();
    case C::set_discoverable: set_discoverable(shared, take<bool>(a, 0)); return ok_null();
    case C::quit: quit(shared); return ok_null();
    case C::send_input: send_input(shared, take<orbilune_proto::InputBatch>(a, 0)); return ok_null();
    case C::send_global: send_global(shared, take<std::string>(a, 0)); return ok_null();
    case C::enable_control: enable_control(shared); return ok_null();
    case C::set_screen_off: set_screen_off(shared, take<bool>(a, 0)); return ok_null();
    case C::show_mirror: show_mirror(shared); return ok_null();
    case C::hide_mirror: hide_mirror(shared); return ok_null();
    case C::close_window: close_window(shared, take<std::string>(a, 0)); return ok_null();
    case C::mirror_action: mirror_action(shared, take<std::string>(a, 0)); return ok_null();
    case C::finish_setup: finish_setup(shared, take<bool>(a, 0)); return ok_null();
    case C::get_settings: return ok_json(settings_to_json(get_settings(shared), false));
    case C::set_setting: {
      // The two arguments may be evaluated in either order, which does no harm because they move
      // different elements.
      auto r = set_setting(shared, take<std::string>(a, 0), take<json>(a, 1));
      if (!r) return fail(std::move(r).error());
      return ok_json(settings_to_json(*r, false));
    }
    case C::log_ui: log_ui(take<std::string>(a, 0), take<std::string>(a, 1)); return ok_null();
    case C::demo_set: demo_set(shared, take<std::string>(a, 0)); return ok_null();
    case C::dev_flags: return ok_json(serialize_dev_flags(dev_flags()));
    case C::get_pair_info: return ok_json(serialize_pair_info(get_pair_info(shared)));
    case C::save_screenshot: {
      auto r = save_screenshot(shared, take<std::string>(a, 0));
      if (!r) return fail(std::move(r).error());
      // The replace handler turns bytes that are not valid UTF-8 into a replacement character,
      // where the default handler would throw after the file had been saved.
      return ok_json(json(*r).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    case C::get_state: return ok_json(serialize_app_state(get_state(shared)));
    case C::request_idr: request_idr(shared); return ok_null();
    // `channel` is not null here: invoke_handler answers with an error when none could be
    // resolved.
    case C::subscribe_video: subscribe_video(shared, std::move(channel)); return ok_null();
    case C::open_setup: shared.windows->open_setup_window(take<std::optional<std::uint32_t>>(a, 0)); return ok_null();
    case C::open_settings: shared.windows->open_settings_window(take<std::optional<std::string>>(a, 0)); return ok_null();
    case C::hide_popover: shared.windows->hide_popover(); return ok_null();
    case C::popover_resize: shared.windows->resize_popover(take<double>(a, 0)); return ok_null();
  }
  return ok_null();
}

}  // namespace

bool invoke_handler(Shared& shared, CommandCall call, const Responder& respond) {
  const CommandSpec* entry = find_command(call.name);
  // `respond` is left uncalled for an unknown name, so the caller still has to answer.
  if (!entry) return false;
  auto args = read_call_args(*entry, call.payload);
  if (!args) {
    respond(fail(std::move(args).error()));
    return true;
  }
  // A page channel is the one argument that needs the calling page to be read.
  std::shared_ptr<VideoChannel> channel;
  for (std::size_t i = 0; i < entry->args.size(); ++i) {
    if (entry->args[i].kind != ArgKind::page_channel) continue;
    const nlohmann::json ref = std::get<ChannelRef>((*args)[i]).ref;
    // The default reason stands when there is no resolver, or when it succeeds with a null
    // channel. A resolver's own error replaces it.
    std::string reason = invalid_type_text(ref, "a page channel");
    if (call.resolve_channel) {
      auto r = call.resolve_channel(ref);
      if (r) {
        channel = std::move(*r);
      } else {
        reason = std::move(r).error();
      }
    }
    if (!channel) {
      respond(fail(invalid_args_text(entry->args[i].key, entry->name, reason)));
      return true;
    }
  }
  CommandReply reply;
  try {
    // A throw here does not undo the body's work: a setting, for instance, is already stored when
    // its reply is written.
    reply = run(shared, entry->id, std::move(*args), std::move(channel));
  } catch (const nlohmann::json::exception& e) {
    // Only writing a reply record can throw here; the page gets the writer's text.
    reply = fail(e.what());
  }
  // Answering outside the try block keeps it to one answer: an exception thrown by `respond`
  // itself is not turned into a second reply.
  respond(std::move(reply));
  return true;
}

CommandReply invoke_command(Shared& shared, CommandCall call) {
  // The name is copied out before `call` is given away, for use in the error text.
  const std::string name(call.name);
  std::optional<CommandReply> reply;
  // Capturing `reply` by reference works because invoke_handler calls the responder before it
  // returns. True means an answer was given, so the fallback below is just a default.
  if (!invoke_handler(shared, std::move(call), [&](CommandReply r) { reply = std::move(r); }))
    return fail(command_not_found_text(name));
  return reply.value_or(ok_null());
}

}  // namespace orbilune
