/*
 * Rates the current trading settings against the account balance and shows a health score, the
 * issues found and the recommended values. The constructor runs the analysis, installs the
 * prompts, builds the widgets and shows the window; the results are not computed again while it is
 * open. The user can hand the recommended or imported settings to the caller's callback, or export
 * settings to a JSON file. Questions, messages and file choosers go through the functions in
 * prompts, so they can be replaced. A small panel at the end offers export and import buttons
 * whose work is supplied by its owner.
 */
#include "app/gui/dialogs/settings_analyzer_ui.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QButtonGroup>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/common/json_file.h"
#include "app/common/time.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/shell/constants.h"
#include "app/trading/config/config_manager.h"

namespace corvantis::gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Returns a label without a parent; the layout it is added to gives it one. The format is fixed to
// plain text because names and messages from settings files are shown here, and Qt would otherwise
// render text that looks like markup. An empty colour leaves the style sheet unset.
QLabel* make_label(const QString& text, int size, bool bold = false, const QString& color = {}) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(get_font(size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  if (!color.isEmpty()) l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return l;
}

// Both colours are filled in by one arg call with two values, in the order background, hover. The
// button has no parent until a layout adopts it.
QPushButton* make_button(const QString& text, const QString& color, const QString& hover) {
  auto* b = new QPushButton(text);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px; padding: 6px 10px; }"
                                  "QPushButton:hover { background: %2; }")
                       .arg(color, hover));
  return b;
}

// The style is bound to the object name, so the background and rounding apply to this frame and do
// not spread to the widgets inside it. The name must therefore work as a style sheet identifier;
// several frames may share it.
QFrame* make_box(const char* name, const QString& background, int radius) {
  auto* f = new QFrame;
  f->setObjectName(QString::fromLatin1(name));
  // The first arg call takes the two strings for %1 and %2, and the second puts the number into
  // %3.
  f->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }").arg(QString::fromLatin1(name), background).arg(radius));
  return f;
}

// Returns the scroll area and, through the reference, the layout of the widget inside it. Callers
// fill that layout and end it with a stretch, so that a few entries stay at the top instead of
// spreading over the height.
QScrollArea* make_scroll(const char* name, int height, QVBoxLayout*& content) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QString::fromLatin1(name));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumHeight(height);
  auto* inner = new QWidget;
  content = new QVBoxLayout(inner);
  content->setContentsMargins(0, 0, 0, 0);
  // No spacing here: the gaps between entries come from the margins of the layout wrapped round
  // each one.
  content->setSpacing(0);
  scroll->setWidget(inner);
  return scroll;
}

// Shared by the save and open choosers, so a file written by an export is listed again when
// importing.
const QString kSettingsFilter = QStringLiteral("Corvantis Settings (*.json);;All Files (*.*)");

// The export chooser, in the application's own look.
std::optional<int> run_export_chooser(QWidget* parent, const QStringList& options) {
  // The chooser lives on the stack, and exec holds this function until it closes. The widgets
  // added to its layout become its children and are destroyed with it on return.
  QDialog chooser(parent);
  chooser.setWindowTitle(QStringLiteral("Export Settings Type"));
  chooser.resize(400, 250);
  auto* layout = new QVBoxLayout(&chooser);
  auto* title = make_label(QStringLiteral("What would you like to export?"), 12, true);
  title->setContentsMargins(0, 10, 0, 10);
  layout->addWidget(title);
  auto* group = new QButtonGroup(&chooser);
  for (int i = 0; i < options.size(); ++i) {
    auto* r = new QRadioButton(options[i]);
    r->setFont(get_font(11));
    r->setContentsMargins(20, 5, 20, 5);
    // The button id is the option's index, and the caller uses the returned number as an index
    // into its list of choices. The two must keep the same order.
    group->addButton(r, i);
    layout->addWidget(r);
  }
  // The first option is checked beforehand, so confirming at once gives a definite choice. The
  // test covers an empty list of options.
  if (group->button(0)) group->button(0)->setChecked(true);
  auto* go = make_button(QStringLiteral("Export"), QStringLiteral("#10B981"), QStringLiteral("#059669"));
  QObject::connect(go, &QPushButton::clicked, &chooser, &QDialog::accept);
  layout->addStretch(1);
  layout->addWidget(go, 0, Qt::AlignHCenter);
  // Closing the chooser without the Export button gives no value, which the caller treats as a
  // cancelled export.
  if (chooser.exec() != QDialog::Accepted) return std::nullopt;
  // checkedId returns -1 when no button is checked; that is raised to 0, the first option.
  return std::max(0, group->checkedId());
}

}  // namespace

// Lists what can be exported, in the order in which it is offered. Without multi-account mode the
// global entry is the only one. With two accounts there are four: global at index 0, the accounts
// at 1 and 2, and everything together at 3. The account entries also carry the id and name that
// the export needs later.
std::vector<SettingsExportChoice> settings_export_choices(const common::OrderedJson& config) {
  std::vector<SettingsExportChoice> out;
  out.push_back({SettingsExportChoice::Kind::Global, QStringLiteral("Global Settings Only"), nullptr, {}});
  if (trading::detect_account_mode(config) != trading::AccountMode::MultiAccountEnabled) return out;
  for (const auto& id : trading::get_all_account_ids(config)) {
    const std::string name = trading::get_account_name(config, id);
    out.push_back({SettingsExportChoice::Kind::Account, QStringLiteral("Account: ") + q(name), id, name});
  }
  out.push_back({SettingsExportChoice::Kind::AllAccounts, QStringLiteral("All Accounts + Global"), nullptr, {}});
  return out;
}

// Takes the settings by value and keeps its own copy, which the analysis, the comparison and the
// global export use. The dialog shows itself at the end, so creating it is enough to open it.
SettingsAnalyzerDialog::SettingsAnalyzerDialog(QWidget* parent, common::OrderedJson current_settings,
                                               double account_balance, ApplyCallback on_apply)
    : QDialog(parent),
      parent_(parent),
      current_settings_(std::move(current_settings)),
      account_balance_(account_balance),
      on_apply_(std::move(on_apply)) {
  // The analysis runs before any widget exists: when it fails nothing is
  // left on the screen.
  recommended_ = analyzer_.get_recommended_settings(account_balance_);
  // Issues and score use the same settings and balance as the recommendation, so the parts of the
  // window describe one and the same state.
  validation_issues_ = analyzer_.validate_settings(current_settings_, account_balance_);
  health_score_ = analyzer_.get_health_score(current_settings_, account_balance_);

  // The default prompts are real message boxes and file choosers. They are set before any widget
  // exists, so no button can reach an empty function. A replacement has to keep the meaning of the
  // result: true only for a clear yes.
  prompts.ask_yes_no = [](QWidget* w, const QString& title, const QString& text) {
    return QMessageBox::question(w, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  prompts.tell = [](QWidget* w, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, w);
    box.exec();
  };
  prompts.save_path = [](QWidget* w, const QString& initial) {
    QFileDialog dialog(w);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(kSettingsFilter);
    // Adds ".json" when the user types a name without an extension.
    dialog.setDefaultSuffix(QStringLiteral("json"));
    dialog.selectFile(initial);
    // An empty path stands for a cancelled save, and _export_settings stops on it. The open
    // chooser below does the same by returning an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().front();
  };
  prompts.open_path = [](QWidget* w) { return QFileDialog::getOpenFileName(w, QString(), QString(), kSettingsFilter); };
  prompts.choose_export = run_export_chooser;

  setWindowTitle(QStringLiteral("\u2699\uFE0F Settings Analyzer & Optimizer"));
  resize(900, 700);
  // The dialog deletes itself on close and must therefore be created with new. Methods that call
  // close() do so as their last step.
  setAttribute(Qt::WA_DeleteOnClose);
  // Set before show(), because a change of modality does not take effect on a window that is
  // already visible.
  setWindowModality(Qt::ApplicationModal);
  // Order matters for these three: the widgets read the results of the analysis, the centring uses
  // the size set above, and the window appears only when it is complete and in place.
  create_widgets();
  center_window();
  show();
}

// Puts the middle of the dialog over the middle of the parent's top-level window. With that window
// at x = 100 and 1200 wide, a dialog 900 wide goes to 100 + 600 - 450 = 250. Without a parent the
// position is left as it is.
void SettingsAnalyzerDialog::center_window() {
  if (!parent_) return;
  // The parent may be a widget deep inside the main window, whose own position is relative to its
  // container; window() gives the one with screen coordinates.
  const QWidget* top = parent_->window();
  const QRect p = top->frameGeometry();
  move(p.x() + p.width() / 2 - width() / 2, p.y() + p.height() / 2 - height() / 2);
}

// Builds the page once from the stored results, with no analysis of its own: the apply bar on top,
// then account and score, issues, recommendations and the bottom buttons. Only the issue and
// recommendation lists scroll, so the apply bar and the bottom buttons stay in view.
void SettingsAnalyzerDialog::create_widgets() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(10, 10, 10, 10);

  auto* top = make_box("top_button_frame", QStringLiteral("#1F2937"), 8);
  auto* top_layout = new QVBoxLayout(top);
  top_layout->setContentsMargins(12, 10, 12, 10);
  auto* apply_info = make_label(q(model::apply_info_text(recommended_.tier)), 12, true, QStringLiteral("#10B981"));
  apply_info->setObjectName(QStringLiteral("apply_info"));
  top_layout->addWidget(apply_info);
  auto* apply = make_button(QStringLiteral("\U0001F680 APPLY ALL RECOMMENDED SETTINGS"), QStringLiteral("#10B981"),
                            QStringLiteral("#059669"));
  apply->setObjectName(QStringLiteral("apply_btn"));
  apply->setFont(get_font(11, QStringLiteral("bold")));
  apply->setMinimumHeight(40);
  connect(apply, &QPushButton::clicked, this, [this] { _apply_recommendations(); });
  top_layout->addWidget(apply);
  root->addWidget(top);

  auto* container = new QVBoxLayout;
  container->setContentsMargins(0, 10, 0, 0);
  container->setSpacing(8);
  // The stretch of 1 gives the container the height that the apply bar does not use.
  root->addLayout(container, 1);

  container->addWidget(make_label(QStringLiteral("Configuration Health Report"), 16, true));
  auto* account_info = make_label(q(model::account_info_text(recommended_.tier, account_balance_, common::to_local(common::now()))), 10, false,
                                  QStringLiteral("#9CA3AF"));
  account_info->setObjectName(QStringLiteral("account_info"));
  container->addWidget(account_info);
  container->addSpacing(7);

  container->addWidget(make_label(QStringLiteral("System Health"), 12, true));
  // One colour for both the score and the status word, taken from the status, so the two cannot
  // disagree.
  const QString status_color = q(model::status_color(health_score_.status));
  auto* score_row = new QHBoxLayout;
  auto* score = make_label(q(model::score_text(health_score_)), 24, true, status_color);
  score->setObjectName(QStringLiteral("score_label"));
  auto* status = make_label(QStringLiteral("Status: ") + q(health_score_.status), 12, false, status_color);
  status->setObjectName(QStringLiteral("score_status"));
  score_row->addWidget(score);
  score_row->addSpacing(10);
  score_row->addWidget(status);
  score_row->addStretch(1);
  container->addLayout(score_row);
  auto* counts = make_label(q(model::issue_counts_text(health_score_)), 10, false, QStringLiteral("#9CA3AF"));
  counts->setObjectName(QStringLiteral("issues_label"));
  container->addWidget(counts);
  container->addSpacing(7);

  if (!validation_issues_.empty()) {
    container->addWidget(make_label(QStringLiteral("Issues & Recommendations"), 12, true));
    // make_scroll sets this pointer, so it may be used only after that call.
    QVBoxLayout* issues = nullptr;
    // The two lists share the height the window has; each scrolls.
    container->addWidget(make_scroll("scroll_frame", 160, issues), 3);
    for (const auto& issue : validation_issues_) _create_issue_widget(issues, issue);
    issues->addStretch(1);
  } else {
    auto* none = make_label(QStringLiteral("\u2705 No issues detected!"), 11, false, model::COLOR_SUCCESS);
    none->setObjectName(QStringLiteral("no_issues"));
    container->addWidget(none);
  }

  container->addWidget(make_label(QStringLiteral("Recommended Settings"), 12, true));
  QVBoxLayout* recs = nullptr;
  // The stretch of 2 stands against 3 for the issue list, so spare height is shared 3 to 2 between
  // them. When there are no issues that list is not created, and this one takes the spare height
  // alone.
  container->addWidget(make_scroll("rec_scroll", 120, recs), 2);
  _show_recommendations(recs);
  recs->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 15, 0, 0);
  auto* export_btn = make_button(QStringLiteral("\U0001F4BE Export Settings"), QStringLiteral("#3B82F6"), QStringLiteral("#1D4ED8"));
  export_btn->setObjectName(QStringLiteral("export_btn"));
  export_btn->setMinimumWidth(120);
  connect(export_btn, &QPushButton::clicked, this, [this] { _export_settings(); });
  auto* import_btn = make_button(QStringLiteral("\U0001F4C2 Import Settings"), QStringLiteral("#8B5CF6"), QStringLiteral("#6D28D9"));
  import_btn->setObjectName(QStringLiteral("import_btn"));
  import_btn->setMinimumWidth(120);
  connect(import_btn, &QPushButton::clicked, this, [this] { _import_settings(); });
  auto* close_btn = make_button(QStringLiteral("Close"), QStringLiteral("#6B7280"), QStringLiteral("#4B5563"));
  close_btn->setObjectName(QStringLiteral("close_btn"));
  close_btn->setMinimumWidth(80);
  // Closing also deletes the dialog, because of the attribute set in the constructor.
  connect(close_btn, &QPushButton::clicked, this, &QDialog::close);
  buttons->addWidget(export_btn);
  buttons->addSpacing(5);
  buttons->addWidget(import_btn);
  buttons->addStretch(1);
  buttons->addWidget(close_btn);
  container->addLayout(buttons);
}

// Adds one card to the issue list: icon and title in the colour of the severity, the message
// below, and a detail line when the issue has one.
void SettingsAnalyzerDialog::_create_issue_widget(QVBoxLayout* parent, const model::SettingsIssue& issue) {
  const auto [icon, color] = model::severity_look(issue.severity);
  auto* card = make_box("issue_card", QStringLiteral("#1F2937"), 6);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(10, 8, 10, 8);
  v->setSpacing(4);
  auto* head = new QHBoxLayout;
  head->addWidget(make_label(q(icon), 12, false, q(color)));
  head->addSpacing(8);
  auto* title = make_label(q(issue.title), 11, true, q(color));
  title->setObjectName(QStringLiteral("issue_title"));
  head->addWidget(title);
  head->addStretch(1);
  v->addLayout(head);
  auto* message = make_label(q(issue.message), 10, false, QStringLiteral("#D1D5DB"));
  // Wrapping together with the width limit lets a long message grow downwards instead of widening
  // the list.
  message->setWordWrap(true);
  message->setMaximumWidth(500);
  v->addWidget(message);
  // The model returns no value when there is no detail to show, and the card then has no such line
  // instead of an empty one.
  if (const auto detail = model::issue_detail_text(issue)) {
    auto* d = make_label(q(*detail), 9, false, QStringLiteral("#9CA3AF"));
    d->setObjectName(QStringLiteral("issue_detail"));
    v->addWidget(d);
  }
  auto* wrap = new QHBoxLayout;
  // The card's own margins lie inside its background, so the space around it has to come from this
  // outer layout. Two cards end up 5 + 5 = 10 pixels apart, as the list itself has no spacing.
  wrap->setContentsMargins(5, 5, 5, 5);
  wrap->addWidget(card);
  parent->addLayout(wrap);
}

// Shows a row for each entry the model returns when it compares the current with the recommended
// settings: label, old value, arrow, new value. It reads both sets and changes neither.
void SettingsAnalyzerDialog::_show_recommendations(QVBoxLayout* parent) {
  auto* title = make_label(QStringLiteral("\U0001F4CA Key Settings That Will Change"), 11, true, QStringLiteral("#10B981"));
  title->setContentsMargins(5, 8, 5, 8);
  parent->addWidget(title);
  const auto rows = model::comparison_rows(current_settings_, recommended_.settings);
  // One column wide enough for the longest setting name: none is cut.
  const QFontMetrics metrics(get_font(9, QStringLiteral("bold")));
  // The measuring font has to match the one given to the labels below, size 9 and bold, or the
  // width would not fit. 120 is the minimum: a longest name of 150 pixels gives 160 with the 10
  // added, while names up to 110 leave the column at 120.
  int label_width = 120;
  for (const auto& r : rows) label_width = std::max(label_width, metrics.horizontalAdvance(q(r.label)) + 10);
  for (const auto& r : rows) {
    auto* row = make_box("rec_row", QStringLiteral("#1F2937"), 4);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 6, 8, 6);
    auto* label = make_label(q(r.label), 9, true, QStringLiteral("#D1D5DB"));
    label->setFixedWidth(label_width);
    h->addWidget(label);
    // A setting that has no current value gets neither old value nor arrow, just the recommended
    // one.
    if (r.current) {
      auto* old = make_label(q(*r.current), 8, false, QStringLiteral("#9CA3AF"));
      old->setObjectName(QStringLiteral("current_value"));
      h->addWidget(old);
      h->addWidget(make_label(QStringLiteral("\u2192"), 10, false, QStringLiteral("#F59E0B")));
    }
    auto* rec = make_label(q(r.recommended), 9, true, QStringLiteral("#10B981"));
    rec->setObjectName(QStringLiteral("recommended_value"));
    h->addWidget(rec);
    h->addStretch(1);
    // Attaches the setting's key to the row, since the visible text holds only its label.
    row->setProperty("setting_key", q(r.key));
    auto* wrap = new QHBoxLayout;
    wrap->setContentsMargins(5, 2, 5, 2);
    wrap->addWidget(row);
    parent->addLayout(wrap);
  }
}

// Hands the recommended settings to the caller after a confirmation. The dialog stores nothing
// itself; the callback does the work and reports failure by throwing. Only a normal return leads
// to the success message and closes the dialog.
void SettingsAnalyzerDialog::_apply_recommendations() {
  // Checked before the question, so the user is not asked to confirm something that cannot be
  // carried out.
  if (!on_apply_) {
    prompts.tell(this, QMessageBox::Warning, QStringLiteral("No Callback"), QStringLiteral("Settings apply callback not configured"));
    return;
  }
  if (!prompts.ask_yes_no(this, QStringLiteral("Apply Recommendations"),
                          QStringLiteral("Apply all recommended settings? Current settings will be overwritten.")))
    return;
  try {
    // A copy: a callback that changes what it is given cannot change what a
    // second apply hands over.
    const common::OrderedJson settings = recommended_.settings;
    // If this throws, the success message and the close are skipped; the error is shown and the
    // dialog stays open.
    on_apply_(settings);
    prompts.tell(this, QMessageBox::Information, QStringLiteral("Success"),
                 QStringLiteral("Recommended settings applied successfully!"));
    // Last step, because closing also deletes the dialog.
    close();
  } catch (const std::exception& e) {
    prompts.tell(this, QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("Failed to apply settings: ") + q(e.what()));
  }
}

// Asks what to export, then where to, and only then builds the document. Cancelling either
// question ends the export with nothing written. The global choice uses the settings the dialog
// was opened with, while the account and all-accounts choices are taken from the configuration
// loaded here.
void SettingsAnalyzerDialog::_export_settings() {
  const common::OrderedJson config = load_config();
  const auto choices = settings_export_choices(config);
  QStringList options;
  for (const auto& c : choices) options << c.text;
  const auto chosen = prompts.choose_export(this, options);
  // Covers a cancelled chooser and also an index outside the list, since the chooser can be
  // replaced and its answer is used as an index below.
  if (!chosen || *chosen < 0 || *chosen >= static_cast<int>(choices.size())) return;
  // The suggested file name carries the tier of the recommendation; the user can change it in the
  // chooser.
  const QString path = prompts.save_path(this, QStringLiteral("corvantis_settings_") +
                                                   QString::fromLatin1(model::to_string(recommended_.tier)) +
                                                   QStringLiteral(".json"));
  if (path.isEmpty()) return;
  try {
    const auto& choice = choices[static_cast<std::size_t>(*chosen)];
    common::OrderedJson doc;
    // Each case fills doc completely or throws. The file is written after the switch, so a
    // document that cannot be built leaves the chosen file untouched.
    switch (choice.kind) {
      case SettingsExportChoice::Kind::Global:
        doc = model::SettingsExporter::export_settings(current_settings_, account_balance_, "Global Settings");
        break;
      case SettingsExportChoice::Kind::Account:
      {
        // The account's settings with the pairs it trades, so that a
        // re-import restores them as well.
        common::OrderedJson settings = trading::load_account_config(config, choice.account_id);
        // An account that has its own "symbols" keeps them; the configured ones are added only
        // when the entry is missing. The object test comes first because indexing a null JSON
        // value by name would turn it into an object holding nothing but the symbols.
        if (settings.is_object() && !settings.contains("symbols"))
          settings["symbols"] = model::configured_symbols(config);
        doc = model::SettingsExporter::export_settings(settings, account_balance_, choice.account_name);
      }
        break;
      case SettingsExportChoice::Kind::AllAccounts:
        // This document is built from the whole configuration, so neither the balance nor the
        // dialog's own settings go into it.
        doc = model::make_multi_account_export(config);
        break;
    }
    common::write_text_atomic(path.toStdString(), model::SettingsExporter::to_file_text(doc));
    // Shown only after the write has returned without throwing. The message names the file without
    // its folder.
    prompts.tell(this, QMessageBox::Information, QStringLiteral("Export Success"),
                 QStringLiteral("Settings exported to:\n") + q(std::filesystem::path(path.toStdString()).filename().string()));
  } catch (const std::exception& e) {
    prompts.tell(this, QMessageBox::Critical, QStringLiteral("Export Error"), QStringLiteral("Failed to export settings: ") + q(e.what()));
  }
}

// Reads the chosen file, checks and parses it, and passes the result to the import question.
// Nothing is applied here. Failures to open, to pass the depth check or to be understood as
// settings arrive as exceptions and end in one message.
void SettingsAnalyzerDialog::_import_settings() {
  const QString path = prompts.open_path(this);
  if (path.isEmpty()) return;
  try {
    // Binary mode hands the bytes to the parser as they are in the file, without newline
    // translation.
    std::ifstream in(std::filesystem::path(path.toStdString()), std::ios::binary);
    // Thrown so that a file that cannot be opened takes the same path to the user as the other
    // load errors.
    if (!in) throw std::runtime_error("cannot open " + path.toStdString());
    std::ostringstream text;
    text << in.rdbuf();
    // A file someone handed over may nest deep enough to exhaust the stack
    // of whatever walks it; it is refused before it is parsed.
    common::check_json_depth(text.str(), std::filesystem::path(path.toStdString()).filename().string());
    // The false turns the parser's exceptions off: malformed text gives a discarded value, which
    // is tested next and gets its own message.
    const common::OrderedJson document = common::OrderedJson::parse(text.str(), nullptr, false);
    if (document.is_discarded()) {
      // The parser's own words ("[json.exception.parse_error.101] ...") mean
      // nothing to a trader.
      prompts.tell(this, QMessageBox::Critical, QStringLiteral("Import Error"),
                   QStringLiteral("Invalid settings file. Must be valid JSON."));
      return;
    }
    // Still inside the try block, so a document that is valid JSON but is refused by
    // import_settings is reported as a failed load. Errors raised while applying are handled by
    // _show_import_dialog itself.
    _show_import_dialog(model::SettingsExporter::import_settings(document));
  } catch (const std::exception& e) {
    prompts.tell(this, QMessageBox::Critical, QStringLiteral("Import Error"),
                 QStringLiteral("Failed to load settings file: ") + q(e.what()));
  }
}

// Shows what the file would change and applies it after a yes. A file without usable settings ends
// in a warning. The success message and the close are reached only when the callback has returned
// normally.
void SettingsAnalyzerDialog::_show_import_dialog(const model::ImportedSettings& imported) {
  const std::string text = model::import_preview_text(imported, account_balance_, current_settings_);
  if (imported.settings.empty()) {
    // Nothing would change: no question to ask, only what the file held.
    prompts.tell(this, QMessageBox::Warning, QStringLiteral("Import Settings"), q(model::nothing_imported_text(imported)));
    return;
  }
  // The preview is the question itself, so the user sees the changes before agreeing to them. Up
  // to this point the import has changed nothing.
  if (!prompts.ask_yes_no(this, QStringLiteral("Import Settings"), q(text))) return;
  if (!on_apply_) return;
  try {
    on_apply_(imported.settings);
  } catch (const std::exception& e) {
    // The caller stores what is applied; when it refuses or cannot write,
    // the user is told so and the dialog stays open for another try.
    prompts.tell(this, QMessageBox::Critical, QStringLiteral("Import Error"),
                 QStringLiteral("Failed to apply imported settings: ") + q(e.what()));
    return;
  }
  prompts.tell(this, QMessageBox::Information, QStringLiteral("Success"), QStringLiteral("Settings imported successfully!"));
  // Comes after the message, which still needs the dialog as its parent; closing deletes it.
  close();
}

// ---------------------------------------------------------------------------

SettingsExportImportPanel::SettingsExportImportPanel(QWidget* parent, std::function<void()> on_export,
                                                     std::function<void()> on_import)
    : QFrame(parent), on_export_(std::move(on_export)), on_import_(std::move(on_import)) {
  // A plain strip with a title, two buttons and a hint. It knows nothing about settings: both
  // clicks are passed on to the functions its owner gave it, which must remain callable for as
  // long as the panel exists.
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  auto* title = make_label(QStringLiteral("Settings Management"), 11, true);
  title->setContentsMargins(0, 0, 0, 8);
  v->addWidget(title);
  auto* row = new QHBoxLayout;
  auto* export_btn = make_button(QStringLiteral("\U0001F4BE Export Settings"), BRAND_ACCENT, BRAND_ACCENT_HOVER);
  export_btn->setObjectName(QStringLiteral("export_btn"));
  // The click goes through a method and not straight to the stored function, because that function
  // may be empty.
  connect(export_btn, &QPushButton::clicked, this, [this] { _on_export_click(); });
  auto* import_btn = make_button(QStringLiteral("\U0001F4C2 Import Settings"), BRAND_ACCENT, BRAND_ACCENT_HOVER);
  import_btn->setObjectName(QStringLiteral("import_btn"));
  connect(import_btn, &QPushButton::clicked, this, [this] { _on_import_click(); });
  row->addWidget(export_btn);
  row->addSpacing(5);
  row->addWidget(import_btn);
  row->addStretch(1);
  v->addLayout(row);
  auto* hint = make_label(QStringLiteral("Save your optimized settings to share or backup"), 9, false, QStringLiteral("#9CA3AF"));
  hint->setContentsMargins(0, 8, 0, 0);
  v->addWidget(hint);
}

void SettingsExportImportPanel::_on_export_click() {
  // Calling an empty std::function throws, so without a callback the click does nothing. The
  // import button follows the same rule.
  if (on_export_) on_export_();
}

void SettingsExportImportPanel::_on_import_click() {
  if (on_import_) on_import_();
}

}  // namespace corvantis::gui
