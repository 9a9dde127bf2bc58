#pragma once
// The settings analyzer dialog: one settings dictionary graded against one
// account balance (health report, issues, the key settings before and after
// the tier's recommendation), with one-click apply and the settings export
// and import. The dialog never writes the configuration: what the user
// applies or imports goes to the caller's callback, which stores it.
//
// Opening it: `new SettingsAnalyzerDialog(parent, settings, balance,
// on_apply)` runs the analysis, shows the dialog (modal over the
// application) and returns at once; the dialog deletes itself when closed.
// The constructor throws std::invalid_argument when the analysis cannot run
// (a balance of 0 or less, a compared setting that is no number); nothing is
// shown then and the caller reports the error.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QFrame>
#include <QMessageBox>
#include <QStringList>

#include "app/common/json_file.h"
#include "app/gui/model/analyzer_texts.h"
#include "app/gui/model/settings_analyzer.h"

class QVBoxLayout;

namespace corvantis::gui {

// One choice of the export: the dialog's own settings, one account's
// effective settings (by its id, never by its name), or every account.
struct SettingsExportChoice {
  enum class Kind { Global, Account, AllAccounts } kind = Kind::Global;
  QString text;
  common::OrderedJson account_id;
  std::string account_name;
};
// "Global Settings Only"; in multi-account mode also "Account: <name>" per
// account in id order and "All Accounts + Global".
std::vector<SettingsExportChoice> settings_export_choices(const common::OrderedJson& config);

class SettingsAnalyzerDialog : public QDialog {
  Q_OBJECT
 public:
  using ApplyCallback = std::function<void(const common::OrderedJson&)>;

  // The questions the dialog asks; tests answer them.
  struct Prompts {
    std::function<bool(QWidget*, const QString& title, const QString& text)> ask_yes_no;
    std::function<void(QWidget*, QMessageBox::Icon, const QString& title, const QString& text)> tell;
    // Initial file name -> chosen path, empty when cancelled.
    std::function<QString(QWidget*, const QString& initial_name)> save_path;
    std::function<QString(QWidget*)> open_path;
    // The chosen option's index, none when the chooser was closed.
    std::function<std::optional<int>(QWidget*, const QStringList& options)> choose_export;
  };

  SettingsAnalyzerDialog(QWidget* parent, common::OrderedJson current_settings, double account_balance,
                         ApplyCallback on_apply = {});

  Prompts prompts;

  const common::OrderedJson& current_settings() const { return current_settings_; }
  double account_balance() const { return account_balance_; }
  const model::RecommendedSettings& recommended() const { return recommended_; }
  const std::vector<model::SettingsIssue>& validation_issues() const { return validation_issues_; }
  const model::HealthScore& health_score() const { return health_score_; }

  void center_window();
  void _apply_recommendations();
  void _export_settings();
  void _import_settings();
  void _show_import_dialog(const model::ImportedSettings& imported);

 private:
  void create_widgets();
  void _create_issue_widget(QVBoxLayout* parent, const model::SettingsIssue& issue);
  void _show_recommendations(QVBoxLayout* parent);

  QWidget* parent_;
  common::OrderedJson current_settings_;
  double account_balance_;
  ApplyCallback on_apply_;
  model::SettingsAnalyzer analyzer_;
  model::RecommendedSettings recommended_;
  std::vector<model::SettingsIssue> validation_issues_;
  model::HealthScore health_score_;
};

// A small embeddable panel with an export and an import button that call
// the given callbacks.
class SettingsExportImportPanel : public QFrame {
  Q_OBJECT
 public:
  SettingsExportImportPanel(QWidget* parent, std::function<void()> on_export = {}, std::function<void()> on_import = {});
  void _on_export_click();
  void _on_import_click();

 private:
  std::function<void()> on_export_;
  std::function<void()> on_import_;
};

}  // namespace corvantis::gui
