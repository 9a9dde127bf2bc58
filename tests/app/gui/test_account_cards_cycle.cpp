// The Accounts window over the bot's multi-account cycle on one server,
// which moves the terminal's one connection from account to account: at
// every step of a cycle each card shows its own account's figures (or says
// they are not read yet), also when the window's read of the terminal lands
// in the middle of a switch; and each card's status and risk line are what
// the bot does with its account.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/forwarding_terminal.h"
#include "support/simulated_broker.h"
#include "account_view_support.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/gui/dialogs/mt5_account_internal.h"
#include "app/ledger/day.h"
#include "app/trading/engine/engine.h"
#include "app/trading/signals/imports.h"

using namespace corvantis;
using namespace corvantis::gui;
using namespace corvantis::gui::testing;
using common::OrderedJson;
using trading::AccountStatus;

namespace {

constexpr std::int64_t kA = 7300001, kB = 7300002, kC = 7300003;

std::string password_of(std::int64_t login) { return "pw-" + std::to_string(login); }

// The process's terminal as the bot drives it. At each switch of the
// connection to another account (a login) it can start a read of the
// window's on another thread and let the switch go on only once that read
// has begun, as a refresh that lands during the switch; the switch goes
// ahead unless the read keeps the connection's session, as the terminal's
// own login does. After the switch it hands the test that read and a read
// made once the connection is settled.
class SwitchingTerminal final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;

  std::function<void(std::int64_t to, const std::optional<TerminalAccount>& during,
                     const std::optional<TerminalAccount>& after)>
      on_switch;
  int switches = 0;
  int switches_kept_waiting = 0;  // by a read that held the session

  bool login(std::int64_t l, const std::string& pw, const std::string& s, std::optional<int> t) override {
    if (!on_switch) return ForwardingTerminal::login(l, pw, s, t);
    std::optional<TerminalAccount> during;
    {
      std::unique_lock hold(m_);
      reading_ = {};  // until the reader names itself
      in_read_ = blocked_ = done_ = false;
    }
    std::thread reader([&] {
      {
        std::lock_guard hold(m_);
        reading_ = std::this_thread::get_id();
      }
      during = read_terminal_account();
    });
    bool began = false;
    {
      std::unique_lock hold(m_);
      began = cv_.wait_for(hold, std::chrono::seconds(20), [&] { return in_read_; });
    }
    EXPECT_TRUE(began) << "the window's read never began";
    // The switch takes the connection's session, as the terminal does; a
    // read that holds it keeps the switch waiting until it is done.
    if (session_mutex().try_lock()) {
      session_mutex().unlock();
    } else {
      ++switches_kept_waiting;
      std::lock_guard hold(m_);
      blocked_ = true;
      cv_.notify_all();
    }
    const bool ok = ForwardingTerminal::login(l, pw, s, t);
    {
      std::lock_guard hold(m_);
      done_ = true;
      cv_.notify_all();
    }
    reader.join();
    ++switches;
    on_switch(l, during, read_terminal_account());
    return ok;
  }

  std::optional<mt5::AccountInfo> account_info() override {
    auto info = ForwardingTerminal::account_info();
    std::unique_lock hold(m_);
    if (std::this_thread::get_id() == reading_ && !in_read_) {
      // The read's first answer is in: the switch may land now, and the
      // read goes on once it is kept waiting or is over.
      in_read_ = true;
      cv_.notify_all();
      cv_.wait(hold, [&] { return blocked_ || done_; });
    }
    return info;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id reading_;
  bool in_read_ = false, blocked_ = false, done_ = false;
};

class CardsOverTheCycle : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    WorkerPool::instance().reopen();
    secrets::set_secret_store(store);
    trading::set_imports_for_testing(trading::ImportsResult{});
    broker = testsupport::make_test_broker();
    testsupport::add_test_account(*broker, kA, password_of(kA), 10000.0);
    testsupport::add_test_account(*broker, kB, password_of(kB), 5000.0);
    testsupport::add_test_account(*broker, kC, password_of(kC), 2500.0);
    // Each account's own day: A made nothing, B closed a loss and holds a
    // position, C holds two.
    auto on = [&](std::int64_t login) {
      auto session = std::make_shared<mt5::SimulatedTerminal>(broker, false);
      mt5::InitializeParams p;
      p.login = login;
      p.password = password_of(login);
      EXPECT_TRUE(session->initialize(p));
      return session;
    };
    auto b = on(kB);
    const auto lost = testsupport::send_market_order(*b, "EURUSD", mt5::ORDER_TYPE_BUY, 1.0);
    clock.advance(std::chrono::minutes(2));
    ASSERT_NE(testsupport::send_market_order(*b, "EURUSD", mt5::ORDER_TYPE_SELL, 1.0, lost), 0u);
    ASSERT_NE(testsupport::send_market_order(*b, "GBPUSD", mt5::ORDER_TYPE_BUY, 0.2), 0u);
    auto c = on(kC);
    ASSERT_NE(testsupport::send_market_order(*c, "USDJPY", mt5::ORDER_TYPE_SELL, 0.1), 0u);
    ASSERT_NE(testsupport::send_market_order(*c, "EURUSD", mt5::ORDER_TYPE_SELL, 0.1), 0u);
    clock.advance(std::chrono::minutes(2));

    inner = std::make_shared<mt5::SimulatedTerminal>(broker);
    terminal = std::make_shared<SwitchingTerminal>(inner);
    mt5::set_terminal(terminal);
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    pump(20);
    trading::reset_trading_engine();
    WorkerPool::instance().shutdown();
    WorkerPool::instance().reopen();
    mt5::reset_terminal();
    trading::reset_imports();
    secrets::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
    GuiTest::TearDown();
  }

  // The manager with the accounts registered as the Add Account tab
  // registers them (the registration logs in on a connection of its own).
  void register_accounts(const std::vector<std::int64_t>& logins) {
    manager = std::make_shared<trading::MultiAccountManager>(CONFIG_DIR() / "accounts");
    for (const auto login : logins) {
      const auto r = manager->register_account(login, "Sim", kServer, "user", password_of(login), 0.0);
      ASSERT_TRUE(r.success) << r.message;
      id_of[login] = r.record->account_id;
      manager->set_account_status(r.record->account_id, AccountStatus::TRADING, "test");
    }
  }

  trading::EngineArgs engine_args() const {
    trading::EngineArgs args;
    args.settings = common::make_settings(nlohmann::json{{"mt5_login", kA},
                                                         {"mt5_password", password_of(kA)},
                                                         {"mt5_server", kServer},
                                                         {"symbols", {"EURUSD"}},
                                                         {"mam_sync_interval", 1}});
    return args;
  }

  // What the card of `login` shows when the terminal is read on that
  // account: figures and day as a connection of its own reads them now.
  std::pair<std::string, std::string> own_card(std::int64_t login) {
    auto session = std::make_shared<mt5::SimulatedTerminal>(broker, false);
    mt5::InitializeParams p;
    p.login = login;
    p.password = password_of(login);
    EXPECT_TRUE(session->initialize(p));
    const auto info = session->account_info();
    const auto day = ledger::read_day(*session, common::now());
    EXPECT_TRUE(info && day);
    TerminalAccount t;
    t.login = login;
    t.server = info->server;
    t.balance = info->balance;
    t.equity = info->equity;
    t.margin = info->margin;
    t.margin_free = info->margin_free;
    t.positions = static_cast<int>(session->positions_get()->size());
    t.day_pl = day->pl;
    t.day_base = ledger::day_pl_base(*day).value_or(0.0);
    const auto record = account_view::record_copy(*manager, id_of[login]);
    const auto f = account_figures(*record, t, *manager);
    return {MT5AccountDialog::figures_text(f), "Today: " + day_text(f)};
  }

  QWidget* card(std::int64_t login) const { return dialog->findChild<QWidget*>(qtext("card_" + id_of.at(login))); }

  ManualClock clock;  // a Tuesday: the simulated broker trades
  std::shared_ptr<secrets::MemorySecretStore> store = std::make_shared<secrets::MemorySecretStore>();
  std::shared_ptr<mt5::SimulatedBroker> broker;
  std::shared_ptr<mt5::SimulatedTerminal> inner;
  std::shared_ptr<SwitchingTerminal> terminal;
  std::shared_ptr<trading::MultiAccountManager> manager;
  std::map<std::int64_t, std::string> id_of;
  QPointer<MT5AccountDialog> dialog;
};

}  // namespace

TEST_F(CardsOverTheCycle, EachCardShowsItsOwnAccountAtEveryStepOfTheCycle) {
  register_accounts({kA, kB, kC});
  std::map<std::int64_t, std::pair<std::string, std::string>> own;
  for (const auto login : {kA, kB, kC}) own[login] = own_card(login);
  ASSERT_NE(own[kA].second, own[kB].second) << "the accounts' days differ";
  ASSERT_NE(own[kB].second, own[kC].second);

  {
    // The leverage an older registration wrote of its own.
    std::scoped_lock hold(manager->lock());
    manager->get_account_status(id_of[kB])->account_leverage = 50;
  }
  trading::TradingEngine engine(engine_args());
  ASSERT_TRUE(engine.initialize());
  engine.set_multi_account_manager(manager);
  dialog = new MT5AccountDialog(nullptr, manager);
  dialog->show();

  // Every card, after the window has taken `read` as its terminal read:
  // its own account's figures and day, or that they are not read yet;
  // never another account's.
  std::string step;
  auto cards_are_their_own = [&](const std::optional<TerminalAccount>& read) {
    dialog->_on_terminal_account(read, true);
    for (const auto login : {kA, kB, kC}) {
      const std::string figures = label_text(card(login), "figures"), day = label_text(card(login), "day");
      EXPECT_TRUE(figures == own[login].first || figures.rfind("Not read from the broker yet", 0) == 0)
          << step << ", card of " << login << ": " << figures;
      EXPECT_TRUE(day == own[login].second || day == "Today: —") << step << ", card of " << login << ": " << day;
    }
  };
  terminal->on_switch = [&](std::int64_t to, const std::optional<TerminalAccount>& during,
                            const std::optional<TerminalAccount>& after) {
    step = "read during the switch to " + std::to_string(to);
    cards_are_their_own(during);
    step = "read after the switch to " + std::to_string(to);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->login, to);
    cards_are_their_own(after);
  };

  for (int pass = 1; pass <= 2; ++pass) {
    step = "pass " + std::to_string(pass);
    const int before = terminal->switches;
    engine._run_pass();
    // To the two others and back to the first, each time with a read of
    // the window's under way.
    EXPECT_GE(terminal->switches - before, 3) << step;
  }
  EXPECT_GT(terminal->switches_kept_waiting, 0) << "no read held the session";
  // The cycle read every account: each card now shows its own, live or as
  // the bot last read it.
  terminal->on_switch = nullptr;
  step = "after the cycle";
  cards_are_their_own(read_terminal_account());
  for (const auto login : {kA, kB, kC}) {
    EXPECT_EQ(label_text(card(login), "figures"), own[login].first) << login;
    EXPECT_EQ(label_text(card(login), "day"), own[login].second) << login;
  }
  // The record took the broker's leverage at the cycle's read.
  EXPECT_EQ(account_view::record_copy(*manager, id_of[kB])->account_leverage, 100.0);
}

// After a restart with the bot stopped the records still say "trading";
// while the bot runs its cycle each card says what it does with the
// account, and an account its own dollar limit stops says so in the bot's
// words, as the dashboard does.
TEST_F(CardsOverTheCycle, EachCardsStatusIsTheBots) {
  register_accounts({kA, kB});
  {
    // B's own limit is below what it lost today.
    std::scoped_lock hold(manager->lock());
    auto b = *manager->get_account_status(id_of[kB]);
    b.max_daily_loss_usd = 5.0;
    manager->update_account(b);
  }
  dialog = new MT5AccountDialog(nullptr, manager);
  dialog->show();
  auto badge = [&](std::int64_t login) { return label_text(card(login), "badge"); };
  // The window's first read (no terminal login yet) writes the header.
  ASSERT_TRUE(wait_until([&] { return label_text(dialog, "system_metrics") != "Loading..."; }));
  EXPECT_EQ(badge(kA), "● BOT STOPPED");
  EXPECT_EQ(badge(kB), "● BOT STOPPED");
  EXPECT_NE(label_text(dialog, "system_metrics").find("🟢 0 active"), std::string::npos)
      << label_text(dialog, "system_metrics");

  auto engine = trading::get_trading_engine(engine_args());
  engine->set_multi_account_manager(manager);
  engine->start();
  ASSERT_TRUE(wait_until([&] { return engine->worked_accounts().size() == 2; }, 20000));
  ASSERT_TRUE(engine->can_trade()) << "a Tuesday morning: the bot trades";
  std::optional<std::string> b_stop;
  for (const auto& a : engine->worked_accounts())
    if (a.login == kB) b_stop = a.day_stop;
  ASSERT_TRUE(b_stop) << "B's own dollar limit stops it";
  ASSERT_TRUE(engine->daily_limit_status());
  EXPECT_NE(engine->daily_limit_status()->find(*b_stop), std::string::npos) << "the dashboard's words";

  dialog->_refresh_terminal_account();
  ASSERT_TRUE(wait_until([&] { return badge(kA) == "● TRADING"; })) << badge(kA);
  EXPECT_EQ(badge(kB), "● STOPPED FOR TODAY");
  EXPECT_EQ(label_text(card(kB), "risk"), "⛔ Stopped for today: " + *b_stop + ": no new trades until 00:00 UTC");
  EXPECT_EQ(label_text(card(kA), "risk").rfind("🟢 Risk OK", 0), 0u) << label_text(card(kA), "risk");
  EXPECT_NE(label_text(dialog, "system_metrics").find("🟢 2 active"), std::string::npos)
      << label_text(dialog, "system_metrics");

  engine->stop();
  dialog->_refresh_terminal_account();
  ASSERT_TRUE(wait_until([&] { return badge(kA) == "● BOT STOPPED"; })) << badge(kA);
  EXPECT_EQ(badge(kB), "● BOT STOPPED");
  EXPECT_EQ(label_text(card(kB), "risk").find("Stopped for today"), std::string::npos);
}
