#pragma once
// Message boxes, yes/no questions and file choosers that never run a nested
// event loop: each is shown window-modal with open() and hands its answer to
// a callback on the GUI thread. Tests replace the handlers to answer at
// once and to see what would have been shown.
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace corvantis::gui {

enum class MessageKind { Info, Warning, Error };

struct FileRequest {
  bool save = true;              // a save dialog, else an open dialog
  QString proposed_name;         // save: the name offered
  QString default_suffix;        // save: added to a name typed without one ("csv")
  QStringList filters;           // "CSV files (*.csv)", "All files (*)"
};

struct PromptHandlers {
  std::function<void(QWidget* parent, MessageKind kind, const QString& title, const QString& text)> message;
  std::function<void(QWidget* parent, const QString& title, const QString& text, std::function<void(bool)> answer)>
      ask_yes_no;
  std::function<void(QWidget* parent, const FileRequest& request, std::function<void(std::optional<QString>)> chosen)>
      choose_file;
};

// Replaces the handlers that are set in `handlers`; an empty member restores
// the standard one. Tests only.
void set_prompt_handlers(PromptHandlers handlers);

void show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text);
// The default button is No.
void ask_yes_no(QWidget* parent, const QString& title, const QString& text, std::function<void(bool)> answer);
// `chosen` gets the path, or nothing when the user cancels. A save name
// typed without a suffix gets `default_suffix`.
void choose_file(QWidget* parent, const FileRequest& request, std::function<void(std::optional<QString>)> chosen);

}  // namespace corvantis::gui
