/*
 * Answers the window's status question as one JSON object, whatever state the library is in. The
 * command branches on that state under the lock: some states are answered at once, while a failed
 * or running library needs file looks and gets a blocking step with its own copies. Each branch
 * fills a StatusView, which is turned into JSON with the same top-level keys every time. While a
 * library runs, a failed read blanks its own field and the rest of the answer still comes.
 */
#include "desktop/src/commands/status.h"

#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/src/error.h"
#include "core/src/identity.h"
#include "core/src/layout.h"
#include "core/src/platform/drives.h"
#include "core/src/platform/services.h"
#include "desktop/src/app_state.h"

namespace glimmerbox_desktop::commands {

namespace json = glimmerbox_core::json;
namespace server = glimmerbox_core::server;
namespace layout = glimmerbox_core::layout;
namespace platform = glimmerbox_core::platform;

namespace {

// Numbers, bools and strings go in as they are; another type needs a to_json overload. A missing
// value becomes null, so the key stays in the object.
template <typename T>
json::OrderedJson optional_json(const std::optional<T>& value) {
  if (!value) {
    return nullptr;
  }
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return to_json(*value);
  }
}

template <typename T>
json::OrderedJson list_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  json::OrderedJson out = json::OrderedJson::array();
  for (const T& item : items) {
    out.push_back(to_json(item));
  }
  return out;
}

// {made, couldnt}
json::OrderedJson preview_counts_json(const server::pc_previews::StatusCounts& counts) {
  json::OrderedJson out = json::OrderedJson::object();
  out["made"] = counts.made;
  out["couldnt"] = counts.couldnt;
  return out;
}

// Drops the error, so a failed read just leaves its field empty. When T is itself optional the
// result is nested, and callers flatten it with value_or(std::nullopt): a failure and a successful
// read of nothing both end up as null.
template <typename T, typename E>
std::optional<T> value_or_none(std::expected<T, E> result) {
  if (!result) {
    return std::nullopt;
  }
  return *std::move(result);
}

StatusView empty_view(std::string state) {
  StatusView view;
  view.state = std::move(state);
  return view;
}

}  // namespace

// The fields depend on the state: away adds since and reason, disconnected adds since and
// unplugged, connected adds nothing. The last branch takes whatever alternative remains, so a new
// one with the same fields would be reported as disconnected.
json::OrderedJson to_json(const server::LibraryAvailability& link) {
  json::OrderedJson out = json::OrderedJson::object();
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, server::LibraryAvailability::Open>) {
          out["state"] = "connected";
        } else if constexpr (std::is_same_v<T, server::LibraryAvailability::Away>) {
          out["state"] = "away";
          out["since"] = value.since;
          out["reason"] = value.message;
        } else {
          out["state"] = "disconnected";
          out["since"] = value.since;
          out["unplugged"] = value.drive_gone;
        }
      },
      link.value);
  return out;
}

json::OrderedJson to_json(const StatusView& view) {
  json::OrderedJson out = json::OrderedJson::object();
  out["state"] = view.state;
  out["error"] = optional_json(view.error);
  out["library_path"] = optional_json(view.library_path);
  out["library_id"] = optional_json(view.library_id);
  out["library_available"] = optional_json(view.library_available);
  out["library_link"] =
      view.library_link ? to_json(*view.library_link) : json::OrderedJson(nullptr);
  out["drive"] = optional_json(view.drive);
  out["copy_at"] = optional_json(view.copy_at);
  out["free_bytes"] = optional_json(view.free_bytes);
  out["phone_url"] = optional_json(view.phone_url);
  out["mdns_name"] = optional_json(view.mdns_name);
  out["mdns_error"] = optional_json(view.mdns_error);
  out["phone_logs_dir"] = optional_json(view.phone_logs_dir);
  out["relay"] = view.relay ? server::relay::to_json(*view.relay) : json::OrderedJson(nullptr);
  out["devices"] = list_json(view.devices);
  out["index_backups"] = optional_json(view.index_backups);
  out["library_seq"] = optional_json(view.library_seq);
  out["total_bytes"] = optional_json(view.total_bytes);
  out["active_uploads"] = list_json(view.active_uploads);
  out["freed_items"] = optional_json(view.freed_items);
  out["pc_previews"] =
      view.pc_previews ? preview_counts_json(*view.pc_previews) : json::OrderedJson(nullptr);
  out["free_up_problems"] = list_json(view.free_up_problems);
  out["extra_copy"] =
      view.extra_copy ? server::safekeeping::to_json(*view.extra_copy) : json::OrderedJson(nullptr);
  out["account_email"] = optional_json(view.account_email);
  out["other_pc"] = view.other_pc;
  return out;
}

// Runs without the library lock, since it looks at the drive and the store. The link is read once
// and decides for the whole view; if the drive goes away midway, reads that fail leave their
// fields empty.
StatusView gather_status(const server::ServerState& state, const host::ServerHandleInfo& info) {
  StatusView view = empty_view("running");
  const layout::LibraryLayout opened = server::opened_library(state);
  const server::LibraryAvailability link = server::library_state(state);
  const bool open = std::holds_alternative<server::LibraryAvailability::Open>(link.value);
  if (open) {
    view.devices = value_or_none(state.devices()).value_or(std::vector<server::store::DeviceRow>{});
  }
  view.library_path = glimmerbox_core::path_text(opened.root);
  view.library_id = glimmerbox_core::uuid_text(opened.library_id);
  // False, not null, when the library isn't open, and the identity check is then skipped. An open
  // library must also pass that check to count as available.
  view.library_available = open && layout::check_library_identity(opened).has_value();
  view.library_link = link;
  view.drive = opened.drive;
  if (open) {
    view.free_bytes = value_or_none(platform::free_space(opened.root));
  }
  if (const auto address = platform::local_ipv4()) {
    view.phone_url = fmt::format("http://{}:{}", address->to_string(), info.port);
  }
  // One of the two fields is set and the other is left alone.
  if (info.mdns) {
    view.mdns_name = *info.mdns;
  } else {
    view.mdns_error = info.mdns.error();
  }
  if (info.phone_logs_dir) {
    view.phone_logs_dir = glimmerbox_core::path_text(*info.phone_logs_dir);
  }
  // Asked for even when the library isn't open, as are the index backups and the free-up problems.
  view.relay = value_or_none(state.relay_status()).value_or(std::nullopt);
  view.index_backups = value_or_none(state.index_backups());
  if (open) {
    view.library_seq = value_or_none(state.library_seq());
    view.total_bytes = value_or_none(platform::disk_size(opened.root));
    view.active_uploads =
        value_or_none(state.active_uploads()).value_or(std::vector<server::browse::ActiveUpload>{});
    view.freed_items = value_or_none(state.freed_item_count());
    view.pc_previews = value_or_none(state.pc_preview_counts());
  }
  view.free_up_problems = state.free_up_problems();
  if (open) {
    view.extra_copy = value_or_none(state.extra_copy_status()).value_or(std::nullopt);
    view.account_email = value_or_none(state.account_email()).value_or(std::nullopt);
  }
  return view;
}

Step status(Call& call) {
  const std::shared_ptr<host::AppState> app = host::app_state(*call.app);
  if (!app) {
    return Outcome(json_text(empty_view("no_library")));
  }
  // The library lock is held only to read and copy: every file look happens afterwards, on the
  // blocking pool, so that a stalled drive never holds the lock (or an io thread) for long.
  std::unique_lock lock(app->library_mutex);
  // The return type is spelled out because the branches build different types, Outcome and
  // BlockingStep, and std::visit needs a single one.
  return std::visit(
      [&](auto& value) -> Step {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, host::NoLibrary>) {
          return Outcome(json_text(empty_view("no_library")));
        } else if constexpr (std::is_same_v<T, host::Waiting>) {
          StatusView view = empty_view("waiting");
          view.library_path = glimmerbox_core::path_text(value.location.root);
          view.library_id = glimmerbox_core::uuid_text(value.location.library_id);
          if (value.copy_at) {
            view.copy_at = glimmerbox_core::path_text(*value.copy_at);
          }
          return Outcome(json_text(view));
        } else if constexpr (std::is_same_v<T, host::Failed>) {
          StatusView view = empty_view("failed");
          view.error = value.error;
          view.library_path = glimmerbox_core::path_text(value.path);
          // Takes copies, because value belongs to the shared state and may change once the lock
          // is released. It is mutable so that the step can fill in other_pc.
          return BlockingStep([view = std::move(view), path = value.path]() mutable -> Outcome {
            // A library that can't be opened leaves other_pc false.
            const auto opened = layout::open_library(path);
            view.other_pc =
                opened && glimmerbox_core::identity::identity_key_from_another_pc(*opened);
            return json_text(view);
          });
        } else {
          host::ServerHandleInfo info = value.handle.info();
          // The value must not be used after this unlock, so info is taken first; the step then
          // owns it, and the state inside it.
          lock.unlock();
          return BlockingStep([info = std::move(info)]() -> Outcome {
            return json_text(gather_status(info.state, info));
          });
        }
      },
      app->library);
}

}  // namespace glimmerbox_desktop::commands
