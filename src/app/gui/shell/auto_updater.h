#pragma once
// The update check and the installer download.
//
// At most once every 12 hours the program asks the account server whether a
// newer installer exists for this version and platform; the server alone
// decides. An offered version shows a banner at the bottom of the sidebar
// with "Update Now" and, unless the update is forced, "Skip" (the skipped
// version is not offered again).
//
// "Update Now" downloads the installer in a modal dialog with progress. The
// download is accepted only over https (plain http only to a loopback
// address) from the account server's own host and port, and stops at the
// size the server announced (and 512 MiB at most); an error reply leaves
// nothing on the disk. It is written under a
// temporary name, its SHA-256 digest is checked against the server's reply,
// and only a file that matches is given its final name, made executable
// and started; the program then closes (which stops the engine and joins
// every worker). Closing the dialog, by its button or its title bar,
// cancels the download. Every failure is shown in the dialog.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/common/json_file.h"

class QDialog;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

namespace corvantis::http {
class Client;
}

namespace corvantis::gui {

class CorvantisApp;

class AutoUpdater : public QObject {
  Q_OBJECT
 public:
  static constexpr int CHECK_INTERVAL_HOURS = 12;
  // No installer of ours is larger.
  static constexpr std::uint64_t MAX_INSTALLER_BYTES = 512ull << 20;

  // `api_url`: the account server's base URL; `client`: the HTTP client
  // (the process-wide one when null).
  AutoUpdater(CorvantisApp* app, std::string api_url, std::shared_ptr<http::Client> client = nullptr);
  ~AutoUpdater() override;

  // GUI thread. Starts a check on a worker when the last one is 12 hours
  // old or more (or unknown); returns at once.
  void check_in_background();
  // Worker. Asks the server and records the time of the check; returns the
  // reply when it offers an update worth showing.
  std::optional<common::OrderedJson> _check_version(std::stop_token stop);
  // GUI thread: the banner, once.
  void _show_update_banner();
  void _skip_version();
  void _open_download_dialog();
  // Starts the verified installer and closes the program.
  void _launch_installer(const std::filesystem::path& path);
  // Cancels a running download and closes the dialog.
  void shutdown();

  std::optional<common::OrderedJson> update_info;
  QPointer<QFrame> _banner_frame;
  std::filesystem::path _download_dir;
  QPointer<QDialog> download_dialog;

  // What the check sends as its platform ("linux" on Linux).
  static std::string platform_name();
  // "Corvantis-Setup-<version><suffix>", "update" in place of a version that
  // is absent or holds anything but ASCII letters, digits, ".", "-", "_".
  static std::string installer_file_name(const common::OrderedJson& latest_version);
  // "Downloading… 0.1 / 1.0 MB (6%)".
  static std::string progress_text(std::uint64_t received, std::uint64_t total);
  // Why the download address may not be used, or nothing: only the account
  // server's own host and port.
  std::optional<std::string> download_refusal(const std::string& url) const;
  // The most bytes a download of this reply may bring: the announced
  // `file_size_mb` (with room for its rounding), else MAX_INSTALLER_BYTES;
  // 0 when the announcement itself is beyond that.
  static std::uint64_t download_limit(const common::OrderedJson& info);

  // How the installer is started: true when it started, else false with
  // `error`. Tests replace it; null restores the default.
  using Launcher = std::function<bool(const std::filesystem::path& path, std::string& error)>;
  static void set_launcher(Launcher launcher);

 private:
  struct DownloadUi;
  void run_download(std::shared_ptr<DownloadUi> ui, common::OrderedJson info, std::stop_token stop);

  CorvantisApp* app_;
  std::string api_url_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<std::stop_source> download_stop_;
};

}  // namespace corvantis::gui
