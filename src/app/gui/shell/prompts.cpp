/*
 * Shows messages, yes/no questions and file choosers without blocking the caller, which gets the
 * outcome through a callback. Each public function takes a copy of the current handlers and calls
 * the matching one if it is set, else opens the standard Qt dialog. The standard dialogs delete
 * themselves once closed.
 */
#include "app/gui/shell/prompts.h"

#include <memory>
#include <mutex>
#include <utility>

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

namespace corvantis::gui {

namespace {

void standard_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  const auto icon = kind == MessageKind::Error     ? QMessageBox::Critical
                    : kind == MessageKind::Warning ? QMessageBox::Warning
                                                   : QMessageBox::Information;
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
  // Qt would otherwise guess the format, and text that looks like markup would be rendered instead
  // of shown as written.
  box->setTextFormat(Qt::PlainText);
  // Nothing keeps the pointer after open() returns, so the box has to free itself.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  box->open();
}

void standard_question(QWidget* parent, const QString& title, const QString& text, std::function<void(bool)> answer) {
  auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(QMessageBox::No);
  // Closing the box with Escape or its close button counts as No, so the callback still gets its
  // answer.
  box->setEscapeButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  // Reading the clicked button here is valid because deletion on close is deferred until control
  // is back in the event loop. Anything but Yes gives false.
  QObject::connect(box, &QMessageBox::finished, box, [box, answer = std::move(answer)](int) {
    if (answer) answer(box->clickedButton() == box->button(QMessageBox::Yes));
  });
  box->open();
}

void standard_file(QWidget* parent, const FileRequest& request, std::function<void(std::optional<QString>)> chosen) {
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Saving must accept a name that does not exist yet, while opening insists on an existing file.
  dialog->setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!request.filters.isEmpty()) dialog->setNameFilters(request.filters);
  if (!request.default_suffix.isEmpty()) dialog->setDefaultSuffix(request.default_suffix);
  if (!request.proposed_name.isEmpty()) dialog->selectFile(request.proposed_name);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
    const QStringList files = dialog->selectedFiles();
    if (!chosen) return;
    // A cancelled dialog can still report a selected file, so the result code is tested as well as
    // the list.
    if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty())
      chosen(files.front());
    else
      chosen(std::nullopt);
  });
  dialog->open();
}

std::mutex handlers_mutex;
PromptHandlers& handlers() {
  static PromptHandlers h;
  return h;
}

// Returns a copy so that the lock is gone before a handler runs: a handler may then open another
// prompt or replace the handlers without deadlocking.
PromptHandlers current() {
  std::lock_guard lock(handlers_mutex);
  return handlers();
}

}  // namespace

void set_prompt_handlers(PromptHandlers replacement) {
  std::lock_guard lock(handlers_mutex);
  handlers() = std::move(replacement);
}

void show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  const PromptHandlers h = current();
  if (h.message) return h.message(parent, kind, title, text);
  standard_message(parent, kind, title, text);
}

void ask_yes_no(QWidget* parent, const QString& title, const QString& text, std::function<void(bool)> answer) {
  const PromptHandlers h = current();
  // The callback is moved only on the branch that returns, so it is still intact for the standard
  // question below.
  if (h.ask_yes_no) return h.ask_yes_no(parent, title, text, std::move(answer));
  standard_question(parent, title, text, std::move(answer));
}

void choose_file(QWidget* parent, const FileRequest& request, std::function<void(std::optional<QString>)> chosen) {
  const PromptHandlers h = current();
  if (h.choose_file) return h.choose_file(parent, request, std::move(chosen));
  standard_file(parent, request, std::move(chosen));
}

}  // namespace corvantis::gui
