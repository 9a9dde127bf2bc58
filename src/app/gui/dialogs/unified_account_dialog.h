#pragma once
// The unified account settings dialog: the terminal credentials of the
// configuration's account(s), each account's overrides of the trading
// settings, a test login, and saving or deleting accounts. It edits the
// `AppConfig` document it is given and hands it to `on_save`; storing the
// document is the host's business (`save_account_settings` does it for the
// usual host).
//
// Two modes: with more than one entry in "accounts" it edits the entry
// picked in its selector (credentials and overrides); otherwise it edits the
// single account of "mt5_account".
//
// The form opens with the account's login, server and type (in single
// mode those of "mt5_account"). Passwords are never shown: the password
// field starts empty whenever an account is loaded. Saving with it empty
// keeps the stored password, as long as the login and server stay the same.
//
// A host that stores the document gives `store_document`: it runs on a
// worker (it may write the file and wait on the secret store, which may ask
// the user to unlock the keyring), and the dialog reports its outcome.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>

#include "app/gui/shell/constants.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace corvantis::trading {
class MultiAccountManager;
}

namespace corvantis::gui {

// Stores an edited document as the host of the dialog does: writes its
// "mt5_account" and "accounts" sections into the configuration file (the
// other sections of the file stay as they are there), hands the accounts
// that the multi-account manager also holds (same login and server) their
// new password and limits, and removes stored passwords that no account
// uses any more. Throws std::runtime_error when the file cannot be written.
void save_account_settings(const AppConfig& edited, trading::MultiAccountManager* manager);

class UnifiedAccountSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  using SaveCallback = std::function<void(AppConfig& config)>;
  // Stores a copy of the document; throws when it cannot. Runs on a worker.
  using DocumentStore = std::function<void(const AppConfig& config)>;
  using AccountChangedCallback = std::function<void(const common::OrderedJson& account_id)>;

  // `config`: the caller's document, edited in place when it is given and
  // not empty (the caller keeps it alive while the dialog is open);
  // otherwise the dialog edits a new empty document of its own, which the
  // caller sees only through `on_save`. The dialog is modal, shown at once,
  // and deletes itself when closed.
  UnifiedAccountSettingsDialog(QWidget* parent, AppConfig* config, SaveCallback on_save = {},
                               AccountChangedCallback on_account_changed = {});
  ~UnifiedAccountSettingsDialog() override;

  AppConfig& config() { return *config_; }

  QWidget* parent_window = nullptr;
  // Called on the GUI thread after a save or a delete changed the document
  // (and, with a `store_document`, after that has stored it).
  SaveCallback on_save;
  DocumentStore store_document;
  AccountChangedCallback on_account_changed;
  bool is_multi_account = false;
  std::optional<common::OrderedJson> current_account_id;
  std::vector<common::OrderedJson> account_ids;
  std::vector<std::pair<std::string, common::OrderedJson>> account_names;  // in menu order
  QComboBox* account_dropdown = nullptr;
  QLabel* account_info_label = nullptr;
  QTabWidget* tabview = nullptr;

  // Credentials
  QLineEdit* login_entry = nullptr;
  QLineEdit* password_entry = nullptr;
  QLineEdit* server_entry = nullptr;
  std::string type_var = "demo";
  QRadioButton* demo_radio = nullptr;
  QRadioButton* live_radio = nullptr;
  QLabel* mt5_status_label = nullptr;

  // Overrides (multi-account mode only): key -> field, in form order.
  std::vector<std::pair<std::string, QLineEdit*>> override_entries;

  // Connection test
  QPushButton* test_btn = nullptr;
  QLabel* test_status_label = nullptr;
  QLabel* test_result_label = nullptr;

  // The menu entry at `index` was picked.
  void _on_account_selected(int index);
  void load_account_details(const common::OrderedJson& account_id);
  void set_account_type(const std::string& type);

  void _save_account();
  void _delete_account();
  void _show_add_account_dialog();
  void _test_mt5_connection();
  void on_test_complete(bool success, const std::string& result);

  // The test's outcome for typed credentials: (success, text).
  static std::pair<bool, std::string> test_connection(const std::string& login, const std::string& password,
                                                      const std::string& server);

 private:
  void create_widgets();
  // Single-account mode: the stored account's login, server and type.
  void load_single_account();
  // Hands the changed document on: stores it when the host gave a store (on
  // a worker, the buttons held meanwhile), then `on_save`, the success box
  // and the close; a failure is shown with `failure_prefix` and the dialog
  // stays open.
  void finish_change(const QString& failure_prefix, const QString& success_text);
  void _create_account_selector();
  void _create_tabview();
  void _create_mt5_credentials_tab(QWidget* tab);
  void _create_overrides_tab(QWidget* tab);
  void _create_connection_test_tab(QWidget* tab);
  void _create_bottom_buttons();
  void fill_overrides();
  void delete_confirmed();
  common::OrderedJson* current_entry();

  AppConfig own_;
  AppConfig* config_ = nullptr;
  QButtonGroup* type_group_ = nullptr;
  QPushButton* save_btn_ = nullptr;
  QPushButton* delete_btn_ = nullptr;
  bool storing_ = false;
};

}  // namespace corvantis::gui
