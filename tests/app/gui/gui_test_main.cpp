// One QApplication for every test of the executable, on the offscreen
// platform, with a private home folder (so that no test touches the user's
// ~/.corvantis and parallel test processes never share a configuration file)
// and an in-memory secret store.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/gui/shell/theme.h"
#include "platform/secrets/secret_store.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::filesystem::path home =
      std::filesystem::path(CORVANTIS_TEST_TMP) / ("gui-home-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  corvantis::secrets::set_secret_store(std::make_shared<corvantis::secrets::MemorySecretStore>());

  int qt_argc = 1;
  char name[] = "corvantis-gui-tests";
  char* qt_argv[] = {name, nullptr};
  corvantis::gui::CorvantisApplication app(qt_argc, qt_argv);
  corvantis::gui::apply_theme(app);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
