/*
 * Asks the account server whether a newer version exists, offers it in a sidebar banner, then
 * downloads, verifies and starts the installer. The request and the download run on workers, while
 * widgets are changed on the GUI thread, where the worker's changes are posted. The reply is kept
 * in update_info, from which the banner, the skip action and the download dialog all read. A
 * download is written under a temporary name and gets its final one after its checksum has
 * matched. Starting the installer closes the program.
 */
#include "app/gui/shell/auto_updater.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <QCryptographicHash>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/common/server_text.h"
#include "app/common/time.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/theme.h"
#include "app/gui/shell/utils.h"
#include "platform/http/http_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace corvantis::gui {

namespace {

using common::OrderedJson;

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("CorvantisPro"); }

// Gives nullptr both for an absent key and for a value that is not an object, so a malformed
// server reply reads as one with no members. The pointer refers into `obj` and is valid just as
// long as that object is alive and unchanged.
const OrderedJson* member(const OrderedJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool flag(const OrderedJson& obj, const char* key) {
  const OrderedJson* v = member(obj, key);
  return v && common::truthy(*v);
}

// A member as text: a text as it stands, any other value in its plain form,
// `fallback` when absent or null.
std::string text(const OrderedJson& obj, const char* key, const std::string& fallback = "") {
  const OrderedJson* v = member(obj, key);
  if (!v || v->is_null()) return fallback;
  return common::py_str(*v);
}

// The first `n` characters (not bytes) of a text.
std::string first_chars(const std::string& s, qsizetype n) {
  // Counting UCS-4 code points keeps a cut from splitting a multi-byte character: an emoji takes
  // four bytes in UTF-8 and two units in a QString, but counts as one here. A text that is short
  // enough is returned unchanged.
  const QList<uint> points = QString::fromStdString(s).toUcs4();
  if (points.size() <= n) return s;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), n).toStdString();
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a UTF-8 byte can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Feeds the hash from the open file, so a large installer is not loaded into memory as a whole.
// The result is lowercase hex, which is why the caller lowercases the server's checksum before
// comparing. Throws when the file cannot be opened or read.
std::string sha256_of(const fs::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.string());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) throw std::runtime_error("cannot read " + path.string());
  return hash.result().toHex().toStdString();
}

// Guards g_launcher, which set_launcher() may replace while another thread is about to start an
// installer.
std::mutex g_launcher_mutex;
AutoUpdater::Launcher g_launcher;  // empty: the default below

bool start_detached(const fs::path& path, std::string& error) {
  // Started directly, without a shell, and not waited for.
  if (QProcess::startDetached(QString::fromStdString(path.string()), {})) return true;
  error = "the program " + path.string() + " could not be started";
  return false;
}

QLabel* make_label(const QString& text, QWidget* parent, int size, const char* colour, bool bold = false) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // text from the server is never markup
  label->setFont(get_font(size, bold ? "bold" : "normal"));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
  return label;
}

}  // namespace

// The dialog's widgets as the download worker reaches them: every change is
// posted to the GUI thread and dropped once the dialog has gone.
struct AutoUpdater::DownloadUi {
  QPointer<QObject> anchor;
  QPointer<QDialog> dialog;
  QPointer<QProgressBar> progress;
  QPointer<QLabel> status;
  QPointer<QPushButton> button;
  bool finished = false;  // GUI thread only
};

// Replaces the way installers are started for the whole process, not for one updater. An empty
// launcher brings back start_detached().
void AutoUpdater::set_launcher(Launcher l) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher = std::move(l);
}

// The window becomes the QObject parent and so owns the updater. A null client is replaced by the
// shared default one, so the code below can use client_ without checking it.
AutoUpdater::AutoUpdater(CorvantisApp* app, std::string api_url, std::shared_ptr<http::Client> client)
    : QObject(app), app_(app), api_url_(std::move(api_url)), client_(std::move(client)) {
  _download_dir = CONFIG_DIR() / "updates";
  if (!client_) client_ = http::default_client();
}

AutoUpdater::~AutoUpdater() { shutdown(); }

std::string AutoUpdater::platform_name() { return QSysInfo::kernelType().toStdString(); }

// The version comes from the server and becomes part of a path, so just ASCII letters, digits,
// dot, dash and underscore are accepted. On Linux "2.4.1" gives "Corvantis-Setup-2.4.1.AppImage",
// while "../x" contains a slash and gives "Corvantis-Setup-update.AppImage". A version that is not
// a string ends the same way.
std::string AutoUpdater::installer_file_name(const OrderedJson& latest_version) {
  std::string version = latest_version.is_string() ? latest_version.get<std::string>() : "";
  // The test for empty is needed because std::all_of is true for an empty range.
  const bool safe = !version.empty() && std::all_of(version.begin(), version.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '.' || c == '-' || c == '_';
  });
  if (!safe) version = "update";
  const std::string suffix = platform_name() == "linux" ? ".AppImage" : ".exe";
  return "Corvantis-Setup-" + version + suffix;
}

// `total` must not be zero, since it is the divisor; the progress callback returns early in that
// case. For 5242880 of 20971520 bytes the text is "Downloading… 5.0 / 20.0 MB (25%)".
std::string AutoUpdater::progress_text(std::uint64_t received, std::uint64_t total) {
  const double fraction = static_cast<double>(received) / static_cast<double>(total);
  return "Downloading… " + common::format_fixed(static_cast<double>(received) / 1048576.0, 1) + " / " +
         common::format_fixed(static_cast<double>(total) / 1048576.0, 1) + " MB (" + std::to_string(common::py_round_int(fraction * 100)) +
         "%)";
}

// Returns the reason a download address is rejected, or nullopt when it may be used. The general
// URL rules come first, then host and port must equal those of the API address; host names are
// compared without regard to case. A host that cannot be read from the URL is a refusal too, and
// the message then shows the whole URL.
std::optional<std::string> AutoUpdater::download_refusal(const std::string& url) const {
  if (auto why = http::url_refusal(url)) return why;
  const std::string host = http::url_host(url);
  if (host.empty() || lower(host) != lower(http::url_host(api_url_)) || http::url_port(url) != http::url_port(api_url_))
    return "the download address is not on the account server (" + (host.empty() ? url : host) + ")";
  return std::nullopt;
}

std::uint64_t AutoUpdater::download_limit(const OrderedJson& info) {
  // The size the server announced, with room for its rounding to a tenth of
  // a megabyte; never more than MAX_INSTALLER_BYTES.
  const OrderedJson* mb = member(info, "file_size_mb");
  // Writing the test as !(x > 0.0) also catches NaN, for which x <= 0.0 would be false. Missing,
  // non-numeric, zero, negative and infinite sizes all fall back to the general ceiling.
  if (!mb || !mb->is_number() || !(mb->get<double>() > 0.0) || !std::isfinite(mb->get<double>()))
    return MAX_INSTALLER_BYTES;
  const double announced = mb->get<double>() * 1048576.0;
  // Zero is a signal and not a limit: run_download() must test for it before it passes the value
  // on as the maximum body size.
  if (announced > static_cast<double>(MAX_INSTALLER_BYTES)) return 0;  // refused: larger than any installer
  // A tenth of a megabyte is 104857.6 bytes, so 110000 covers the rounding. An announced 50.0 MB
  // is 52428800 bytes and gives a limit of 52538800.
  return std::min<std::uint64_t>(MAX_INSTALLER_BYTES, static_cast<std::uint64_t>(std::ceil(announced)) + 110000);
}

// ---------------------------------------------------------------------------
// The check

void AutoUpdater::check_in_background() {
  const AppConfig config = load_config();
  if (const OrderedJson* last = member(config, "last_update_check"); last && last->is_string() && !last->empty()) {
    // A time that does not parse, or carries a zone, counts as no check.
    auto parsed = common::parse_iso(last->get<std::string>(), common::ZonelessAs::Local);
    if (parsed && !parsed->has_zone) {
      // The stored time is local and without a zone, as _check_version() writes it, so the
      // difference to now is in seconds and is compared with the interval turned into seconds.
      const double elapsed = std::chrono::duration<double>(common::now() - parsed->time).count();
      if (elapsed < CHECK_INTERVAL_HOURS * 3600.0) return;
    }
  }
  // The worker part returns its result by value and touches neither update_info nor any widget.
  // Both are left to the second callback, which builds the banner and therefore has to run on the
  // GUI thread.
  run_in_background<std::optional<OrderedJson>>(
      this, [this](std::stop_token stop) { return _check_version(stop); },
      [this](std::optional<OrderedJson> reply) {
        if (!reply) return;
        update_info = std::move(reply);
        _show_update_banner();
      });
}

// Runs on a worker and returns the reply only when there is an update to offer. Failure, no update
// and a skipped version all give nullopt, so the caller cannot tell them apart; a failed request
// is just printed. It must not touch widgets or update_info.
std::optional<OrderedJson> AutoUpdater::_check_version(std::stop_token stop) {
  const std::string url = api_url_ + "/api/desktop/version-check?version=" + APP_VERSION +
                          "&platform=" + http::escape(platform_name());
  OrderedJson reply;
  try {
    http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", std::string("Corvantis/") + APP_VERSION}};
    request.timeout = 15s;
    request.stop = stop;
    request.max_body_bytes = 1u << 20;  // a few hundred bytes of JSON
    const http::Response response = client_->send(request);
    if (response.status < 200 || response.status >= 300)
      throw std::runtime_error("HTTP Error " + std::to_string(response.status));
    reply = response.ordered_json();
    // The banner and the download show its texts.
    common::mask_server_json(reply);
  } catch (const std::exception& e) {
    std::cout << "[AutoUpdater] Version check failed: " << common::mask_server_text(e.what()) << std::endl;
    return std::nullopt;
  }
  // Reached only after a reply was received and read, so a failed request leaves the old time in
  // place and the next call may try again at once. A failure to save is logged and the reply is
  // still used.
  try {
    update_config([](AppConfig& config) {
      config["last_update_check"] = common::iso_local(common::now());
      return true;
    });
  } catch (const std::exception& e) {
    logger()->debug("[AutoUpdater] Could not record the time of the check: {}", e.what());
  }
  if (!reply.is_object() || !flag(reply, "update_available")) return std::nullopt;
  // The configuration is loaded here, after the request, so a version skipped in the meantime is
  // taken into account.
  const AppConfig config = load_config();
  const OrderedJson* skipped = member(config, "skipped_version");
  const OrderedJson* latest = member(reply, "latest_version");
  // Stands in for an absent member, so that absent and null compare equal. With "2.1.0" skipped
  // and "2.1.0" offered the result is nullopt, while "2.2.0" or a set force_update lets the reply
  // through. A reply without latest_version when nothing was skipped compares null with null and
  // is dropped too, unless forced.
  const OrderedJson none;
  if ((skipped ? *skipped : none) == (latest ? *latest : none) && !flag(reply, "force_update")) return std::nullopt;
  return reply;
}

// ---------------------------------------------------------------------------
// The banner

void AutoUpdater::_show_update_banner() {
  // An existing banner is kept as it is, so a second check does not stack another one in the
  // sidebar.
  if (_banner_frame || !update_info || update_info->empty() || !app_ || !app_->sidebar_layout) return;
  const std::string version = text(*update_info, "latest_version", "?");
  const bool forced = flag(*update_info, "force_update");
  const std::string notes = text(*update_info, "release_notes");

  auto* cell = new QFrame(app_->sidebar);
  cell->setObjectName(QStringLiteral("update_banner"));
  auto* cell_layout = new QVBoxLayout(cell);
  cell_layout->setContentsMargins(15, 0, 15, 10);
  auto* banner = new QFrame(cell);
  set_role(banner, "banner");
  cell_layout->addWidget(banner);
  auto* column = new QVBoxLayout(banner);
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(0);
  auto* title = make_label(QStringLiteral("🚀 v%1 available!").arg(QString::fromStdString(version)), banner, 13,
                           BRAND_PRIMARY, true);
  title->setObjectName(QStringLiteral("update_title"));
  column->addWidget(title);
  if (!notes.empty()) {
    std::string shown = first_chars(notes, 80);
    // Comparing byte lengths is enough here: `shown` is a prefix of `notes`, so it is shorter
    // exactly when something was cut off.
    if (shown.size() < notes.size()) shown += "…";
    auto* label = make_label(QString::fromStdString(shown), banner, 11, BRAND_TEXT_DIM);
    label->setObjectName(QStringLiteral("update_notes"));
    label->setWordWrap(true);
    label->setMaximumWidth(180);
    column->addSpacing(2);
    column->addWidget(label);
    column->addSpacing(4);
  }
  auto* buttons = new QHBoxLayout();
  auto* update = new QPushButton(QStringLiteral("Update Now"), banner);
  update->setObjectName(QStringLiteral("update_now"));
  set_role(update, "success");
  update->setFixedSize(100, 30);
  update->setFont(get_font(12, "bold"));
  connect(update, &QPushButton::clicked, this, [this] { _open_download_dialog(); });
  buttons->addWidget(update);
  buttons->addStretch(1);
  // A forced update has no Skip button, which matches _check_version(): there force_update
  // overrides a skipped version.
  if (!forced) {
    auto* skip = new QPushButton(QStringLiteral("Skip"), banner);
    skip->setObjectName(QStringLiteral("update_skip"));
    set_role(skip, "ghost");
    skip->setFixedSize(60, 30);
    skip->setFont(get_font(11));
    connect(skip, &QPushButton::clicked, this, [this] { _skip_version(); });
    buttons->addWidget(skip);
  }
  column->addLayout(buttons);
  app_->sidebar_layout->addWidget(cell, 12, 0, Qt::AlignBottom);
  _banner_frame = cell;
}

// Saves the version first and removes the banner afterwards, so the banner goes away only once the
// choice has been stored. update_info is kept as it was.
void AutoUpdater::_skip_version() {
  if (update_info && !update_info->empty()) {
    const OrderedJson* latest = member(*update_info, "latest_version");
    const OrderedJson value = latest ? *latest : OrderedJson();
    try {
      update_config([&](AppConfig& config) {
        config["skipped_version"] = value;
        return true;
      });
    } catch (const std::exception& e) {
      logger()->error("[AutoUpdater] Could not remember the skipped version: {}", e.what());
      if (app_) app_->show_notification(QStringLiteral("⚠️ Could not save the skipped version"));
      return;  // the banner stays
    }
  }
  if (_banner_frame) {
    // This runs inside the click handler of a button that lives in the banner. deleteLater() waits
    // until control is back in the event loop, whereas a direct delete would destroy the button
    // while it is still emitting its signal.
    _banner_frame->deleteLater();
    _banner_frame = nullptr;
  }
}

// ---------------------------------------------------------------------------
// The download

void AutoUpdater::_open_download_dialog() {
  if (!update_info || update_info->empty() || !app_) return;
  // One download at a time: while a dialog is open, a further click brings it to the front instead
  // of starting a second worker on the same file.
  if (download_dialog) {
    download_dialog->raise();
    download_dialog->activateWindow();
    return;
  }
  // A copy, because the worker keeps using it while update_info on the GUI thread may be replaced
  // by a later check.
  const OrderedJson info = *update_info;
  const std::string version = text(info, "latest_version", "?");
  auto* dialog = new QDialog(app_, Qt::Dialog | Qt::WindowStaysOnTopHint);
  dialog->setObjectName(QStringLiteral("update_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setWindowTitle(QStringLiteral("Update Corvantis to v%1").arg(QString::fromStdString(version)));
  dialog->setFixedSize(480, 300);
  dialog->setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(QLatin1String(BRAND_DARK)));
  // Rounds towards minus infinity, where C++ division rounds towards zero. It matters when the
  // window is smaller than the dialog: a width of 479 gives -1, which becomes -1 here and would be
  // 0 with plain division.
  auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  dialog->move(app_->x() + floor_div(app_->width() - 480, 2), app_->y() + floor_div(app_->height() - 300, 2));

  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(25, 25, 25, 25);
  column->setSpacing(5);
  auto* heading = make_label(QStringLiteral("🚀 Corvantis Auto-Update"), dialog, 20, BRAND_PRIMARY, true);
  heading->setAlignment(Qt::AlignCenter);
  column->addWidget(heading);
  std::string size_text;
  if (const OrderedJson* mb = member(info, "file_size_mb"); mb && mb->is_number() && mb->get<double>() != 0.0)
    size_text = " (" + common::format_fixed(mb->get<double>(), 1) + " MB)";
  auto* line = make_label(QString::fromStdString("Downloading v" + version + size_text), dialog, 13, BRAND_TEXT_DIM);
  line->setAlignment(Qt::AlignCenter);
  column->addWidget(line);
  const std::string notes = text(info, "release_notes");
  if (!notes.empty()) {
    auto* card = new QFrame(dialog);
    set_role(card, "card");
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(10, 8, 10, 8);
    auto* label = make_label(QString::fromStdString(first_chars(notes, 200)), card, 11, BRAND_TEXT);
    label->setWordWrap(true);
    card_layout->addWidget(label);
    column->addWidget(card);
  }
  column->addStretch(1);
  auto* progress = new QProgressBar(dialog);
  progress->setObjectName(QStringLiteral("update_progress"));
  // A thousand steps move the bar in tenths of a percent; run_download() multiplies its fraction
  // by the same 1000.
  progress->setRange(0, 1000);
  progress->setValue(0);
  progress->setTextVisible(false);
  progress->setFixedSize(420, 14);
  column->addWidget(progress, 0, Qt::AlignHCenter);
  auto* status = make_label(QStringLiteral("Starting download…"), dialog, 12, BRAND_TEXT_DIM);
  status->setObjectName(QStringLiteral("update_status"));
  status->setAlignment(Qt::AlignCenter);
  column->addWidget(status);
  auto* button = new QPushButton(QStringLiteral("Cancel"), dialog);
  button->setObjectName(QStringLiteral("update_cancel"));
  set_role(button, "danger");
  button->setFixedSize(100, 32);
  column->addSpacing(10);
  column->addWidget(button, 0, Qt::AlignHCenter);
  connect(button, &QPushButton::clicked, dialog, &QDialog::reject);

  auto ui = std::make_shared<DownloadUi>();
  ui->anchor = dialog;
  ui->dialog = dialog;
  ui->progress = progress;
  ui->status = status;
  ui->button = button;
  // Shared between the dialog's finished handler, the worker and download_stop_, so it stays valid
  // whichever of them goes first. Through download_stop_ shutdown() reaches the download in
  // progress.
  auto stop = std::make_shared<std::stop_source>();
  download_stop_ = stop;
  // Closing the dialog in any way before the download has finished cancels it.
  connect(dialog, &QDialog::finished, this, [ui, stop](int) {
    if (!ui->finished) stop->request_stop();
  });
  download_dialog = dialog;
  // open() returns at once, unlike exec(), so the download is submitted while the dialog is
  // already on screen.
  dialog->open();

  WorkerPool::instance().submit([this, ui, info, stop](std::stop_token pool_stop) {
    // The request accepts a single stop token, so the user's cancel and the pool's shutdown are
    // joined in one source. A stop_callback runs immediately if its stop was requested before, so
    // a cancel made while the job was still queued is not lost. `both` is declared first and
    // therefore outlives the two callbacks that refer to it.
    std::stop_source both;
    std::stop_callback on_cancel(stop->get_token(), [&both] { both.request_stop(); });
    std::stop_callback on_shutdown(pool_stop, [&both] { both.request_stop(); });
    run_download(ui, info, both.get_token());
  });
}

// Runs on a worker from start to end and reports through the dialog alone, as every failure
// becomes a status text and no exception of the kinds caught below leaves it. The order matters:
// address and size are checked before anything is requested, the checksum before the file gets its
// final name, and the launch is scheduled last.
void AutoUpdater::run_download(std::shared_ptr<DownloadUi> ui, OrderedJson info, std::stop_token stop) {
  // The UI record lives as long as any posted change refers to it.
  auto keep = [ui](std::function<void()> fn) { post_to_gui(ui->anchor, [ui, fn = std::move(fn)] { fn(); }); };
  auto set_status = [&](const std::string& s) {
    keep([ui, s] {
      if (ui->status) ui->status->setText(QString::fromStdString(s));
    });
  };
  const std::string url = text(info, "download_url");
  const std::string checksum = text(info, "checksum_sha256");
  if (url.empty()) {
    set_status("Error: No download URL");
    return;
  }
  try {
    if (auto why = download_refusal(url)) throw std::runtime_error(*why);
    const std::uint64_t limit = download_limit(info);
    if (limit == 0) throw std::runtime_error("the announced installer is larger than any installer of ours");
    common::ensure_private_dir(_download_dir);
    const fs::path final_path = _download_dir / installer_file_name(info.value("latest_version", OrderedJson()));
    // The suffix keeps an incomplete or unchecked file apart from a finished installer. Both names
    // are in the same directory, so the later rename does not have to copy between file systems.
    fs::path temp = final_path;
    temp += ".download";

    http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", std::string("Corvantis/") + APP_VERSION}};
    request.timeout = std::chrono::hours(2);
    request.stall_timeout = 120s;
    request.stop = stop;
    // Nothing beyond the announced size reaches the disk, compressed or not.
    request.max_body_bytes = static_cast<std::size_t>(limit);
    std::string last_text;
    // Called during download(), which is why it may refer to local variables of this function.
    // What it posts to the GUI thread can run later, so that lambda copies its values instead.
    request.on_progress = [&](std::uint64_t received, std::uint64_t total) {
      if (total == 0) return;  // no size given: nothing to show until the end
      std::string now_text = progress_text(received, total);
      // Posts a change just when the visible text differs. Many small chunks leave both the tenth
      // of a megabyte and the percentage as they were, and would otherwise flood the GUI thread's
      // event queue.
      if (now_text == last_text) return;
      last_text = now_text;
      const double fraction = static_cast<double>(received) / static_cast<double>(total);
      keep([ui, fraction, now_text] {
        if (ui->progress) ui->progress->setValue(static_cast<int>(fraction * 1000));
        if (ui->status) ui->status->setText(QString::fromStdString(now_text));
      });
    };
    const http::Response response = client_->download(request, temp);
    if (response.status < 200 || response.status >= 300)
      throw std::runtime_error("HTTP Error " + std::to_string(response.status));

    const std::string digest = sha256_of(temp);
    // A missing checksum is treated like a wrong one, so a release announced without it cannot be
    // installed this way.
    if (checksum.empty() || lower(checksum) != digest) {
      std::error_code ec;
      fs::remove(temp, ec);  // an unverified file is never kept under any name
      logger()->warn("[AutoUpdater] The downloaded installer does not match its checksum; it was deleted");
      set_status("⚠️ Checksum mismatch — download may be corrupt");
      return;
    }
    // Gives the owner read, write and execute rights and takes all rights from everyone else.
    // Linux needs the execute bit to start an AppImage, and setting it before the rename means the
    // final name appears with its rights in place.
    fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace);
    fs::rename(temp, final_path);
    keep([this, ui, final_path] {
      // Set before anything else, so that closing the dialog from now on no longer counts as a
      // cancel in the finished handler.
      ui->finished = true;
      if (ui->progress) ui->progress->setValue(1000);
      if (ui->status) ui->status->setText(QStringLiteral("✅ Download complete — launching installer…"));
      if (ui->button) {
        ui->button->setText(QStringLiteral("Close"));
        set_role(ui->button, "accent");
      }
      // The delay leaves the message readable for a moment. The timer belongs to the updater and
      // not to the dialog, so closing the dialog during these 1.5 seconds does not stop the
      // launch, while destroying the updater does.
      QTimer::singleShot(1500, this, [this, final_path] { _launch_installer(final_path); });
    });
  } catch (const http::Error& e) {
    // A cancel comes from the closed dialog or from shutdown, so there is nobody left to tell. The
    // general handler below could not tell it from a real failure.
    if (e.kind() == http::ErrorKind::Cancelled) return;
    set_status("❌ Download failed: " + first_chars(common::mask_server_text(e.what()), 80));
  } catch (const std::exception& e) {
    set_status("❌ Download failed: " + first_chars(common::mask_server_text(e.what()), 80));
  }
}

void AutoUpdater::_launch_installer(const fs::path& path) {
  // The call comes from a timer, so the window may have been shut down since the download ended.
  if (!app_ || app_->is_shut_down()) return;
  Launcher start = start_detached;
  {
    std::lock_guard lock(g_launcher_mutex);
    // The launcher is copied under the lock and called after it is released, so a slow launcher
    // blocks nobody and may itself call set_launcher().
    if (g_launcher) start = g_launcher;
  }
  std::string error;
  // When the start fails, the program keeps running and the verified installer stays in the
  // updates directory. open() shows the message without blocking the event loop.
  if (!start(path, error)) {
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Update Error"),
                                QStringLiteral("Could not launch installer:\n%1").arg(QString::fromStdString(error)),
                                QMessageBox::Ok, app_);
    box->setObjectName(QStringLiteral("update_error"));
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return;
  }
  logger()->info("[AutoUpdater] Installer started: {}; closing the program", path.string());
  // Closing the window stops the engine and joins every worker first.
  QTimer::singleShot(500, app_, [app = app_] { app->close(); });
}

// Asks the current download to stop and does not wait for it. It may be called repeatedly, as the
// destructor does, and does nothing before the first download.
void AutoUpdater::shutdown() {
  if (download_stop_) download_stop_->request_stop();
}

}  // namespace corvantis::gui
