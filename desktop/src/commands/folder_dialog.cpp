/*
 * Finds the folder dialog in the app's state store and runs it, and implements the scripted one.
 * One mutex guards that dialog's queue, titles and both flags. A pick records its title, waits at
 * a Hold if one is in front, then turns the next entry into a folder, a cancel, an error or an
 * exception.
 */
#include "desktop/src/commands/folder_dialog.h"

#include <stdexcept>

#include "desktop/src/app.h"

namespace glimmerbox_desktop::commands {

FolderChoice pick_folder(host::App& app, std::string_view title) {
  const std::shared_ptr<FolderDialog> dialog = app.state().get<FolderDialog>();
  if (!dialog || !dialog->pick) {
    return std::unexpected(std::string(kNoDialog));
  }
  return dialog->pick(title);
}

void ScriptedFolderDialog::push(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

void ScriptedFolderDialog::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool ScriptedFolderDialog::holding() {
  std::lock_guard lock(mutex_);
  return holding_;
}

std::vector<std::string> ScriptedFolderDialog::titles() {
  std::lock_guard lock(mutex_);
  return titles_;
}

FolderChoice ScriptedFolderDialog::pick(std::string_view title) {
  std::unique_lock lock(mutex_);
  titles_.emplace_back(title);
  // The Hold leaves the queue before the wait, and the wait gives up the mutex, so push(),
  // release() and holding() work meanwhile. Clearing released_ makes one release() free one Hold;
  // a release() that comes before the Hold still counts for it.
  while (!entries_.empty() && std::holds_alternative<Hold>(entries_.front())) {
    entries_.pop_front();
    holding_ = true;
    changed_.wait(lock, [&] { return released_; });
    holding_ = false;
    released_ = false;
  }
  if (entries_.empty()) {
    return std::optional<std::filesystem::path>{};
  }
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  if (auto* folder = std::get_if<std::filesystem::path>(&entry)) {
    return std::optional<std::filesystem::path>(*folder);
  }
  if (auto* failure = std::get_if<Failure>(&entry)) {
    return std::unexpected(failure->text);
  }
  if (auto* thrown = std::get_if<Throw>(&entry)) {
    throw std::runtime_error(thrown->what);
  }
  return std::optional<std::filesystem::path>{};
}

void use_scripted_dialog(host::App& app, std::shared_ptr<ScriptedFolderDialog> dialog) {
  app.state().manage(std::make_shared<FolderDialog>(FolderDialog{
      [dialog = std::move(dialog)](std::string_view title) { return dialog->pick(title); }}));
}

}  // namespace glimmerbox_desktop::commands
