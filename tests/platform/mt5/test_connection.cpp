// Connections, logins, faults and concurrent use of the simulated terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "sim_fixture.h"

namespace corvantis::mt5::testing {
namespace {

using Connection = SimTest;

// Passing std::nullopt as the server leaves it unset, which some tests use to log in by number and
// password alone.
InitializeParams credentials(std::int64_t login, std::string password, std::optional<std::string> server) {
  InitializeParams p;
  p.login = login;
  p.password = std::move(password);
  p.server = std::move(server);
  p.timeout_ms = 15000;
  return p;
}

TEST_F(Connection, AttachesToTheDemoAccountAndChecksCredentials) {
  start();
  auto demo = broker->demo_credentials();
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->server, "Corvantis-Demo");
  EXPECT_GE(demo->password.size(), 12u);
  EXPECT_EQ(term->account_info()->login, demo->login) << "initialize() without credentials attaches";
  EXPECT_TRUE(term->terminal_info()->connected);

  // A second connection to the same broker, so full credentials are tried without disturbing the
  // attached one.
  SimulatedTerminal other(broker);
  EXPECT_TRUE(other.initialize(credentials(demo->login, demo->password, demo->server)));
  EXPECT_EQ(other.account_info()->login, demo->login);
  EXPECT_EQ(other.last_error(), (LastError{RES_S_OK, "Success"}));

  struct Case {
    const char* name;
    InitializeParams params;
  };
  // Each case spoils one field and keeps the other two right, so the refusal can be pinned on that
  // field.
  for (const Case& c : {Case{"wrong password", credentials(demo->login, demo->password + "x", demo->server)},
                        Case{"wrong server", credentials(demo->login, demo->password, "Other-Live")},
                        Case{"unknown login", credentials(999, demo->password, demo->server)},
                        Case{"empty password", credentials(demo->login, "", demo->server)}}) {
    SimulatedTerminal conn(broker);
    EXPECT_FALSE(conn.initialize(c.params)) << c.name;
    // Has to be read before account_info(), which fails as well and replaces the error with its
    // own code, checked two lines down.
    EXPECT_EQ(conn.last_error().to_string(), "(-6, 'Terminal: Authorization failed')") << c.name;
    EXPECT_FALSE(conn.account_info()) << c.name;
    EXPECT_EQ(conn.last_error().code, RES_E_INTERNAL_FAIL_CONNECT) << c.name;
  }
  // A login alone works only for the account the terminal is logged in to.
  InitializeParams saved;
  // Password and server stay unset, so this asks to attach to the account already in use.
  saved.login = demo->login;
  EXPECT_TRUE(SimulatedTerminal(broker).initialize(saved));
  saved.login = demo->login + 1;
  EXPECT_FALSE(SimulatedTerminal(broker).initialize(saved));
}

TEST_F(Connection, LoginSwitchesAccountsAndARefusedLoginLeavesNone) {
  start();
  AccountSpec spec;
  spec.password = "second-pass";
  spec.name = "Second";
  spec.balance = 2500.0;
  spec.leverage = 30;
  // With spec.login left unset the broker picks the number and returns it; 0 means that no account
  // was created.
  const std::int64_t second = broker->add_account(spec);
  ASSERT_NE(second, 0);
  EXPECT_EQ(broker->add_account(spec), second + 1) << "a further account gets the next number";
  spec.login = second;
  // The spec now carries a number that is taken, so the broker refuses it instead of choosing
  // another.
  EXPECT_EQ(broker->add_account(spec), 0) << "a login is never given twice";

  ASSERT_TRUE(term->login(second, "second-pass", "Corvantis-Demo"));
  auto info = term->account_info();
  EXPECT_EQ(info->login, second);
  EXPECT_EQ(info->balance, 2500.0);
  EXPECT_EQ(info->leverage, 30);
  EXPECT_EQ(broker->terminal_login(), second) << "the terminal remembers its last account";

  EXPECT_FALSE(term->login(second, "nope", "Corvantis-Demo"));
  // Read right after the refused login, because the next call on this thread sets the error anew.
  EXPECT_EQ(term->last_error().code, RES_E_AUTH_FAILED);
  EXPECT_FALSE(term->account_info()) << "no trading on the previous account after a refused login";
  // The result is empty, not a result with a refusing retcode: without an account the order does
  // not get as far as the trade server.
  EXPECT_FALSE(term->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.1)));

  // After shutdown even a price request fails, and login() cannot revive the connection; the next
  // test shows initialize() doing that.
  term->shutdown();
  EXPECT_FALSE(term->symbol_info_tick("EURUSD"));
  EXPECT_EQ(term->last_error().to_string(), "(-10004, 'No IPC connection')");
  EXPECT_FALSE(term->login(second, "second-pass", "Corvantis-Demo")) << "login needs an initialized connection";
  EXPECT_FALSE(term->terminal_info());
}

TEST_F(Connection, SwitchingBackToAVerifiedAccountNeedsNoNewHashYetEveryLoginIsChecked) {
  start();
  const auto demo = broker->demo_credentials();
  AccountSpec spec;
  spec.password = "second-pass";
  const std::int64_t second = broker->add_account(spec);
  // Taken after setup, so checks made by start() or add_account() do not count.
  const std::uint64_t before = broker->password_checks();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(term->login(second, "second-pass", "Corvantis-Demo"));
    EXPECT_EQ(term->account_info()->login, second);
    ASSERT_TRUE(term->login(demo->login, demo->password, demo->server));
    EXPECT_EQ(term->account_info()->login, demo->login);
  }
  // Six logins in three rounds cost two checks. The demo account needs one too, because start()
  // attached to it without a password.
  EXPECT_EQ(broker->password_checks(), before + 2) << "one hash per account, at its first login";
  term->shutdown();
  // The same connection object is initialized again after shutdown, and its remembered logins are
  // still valid.
  ASSERT_TRUE(term->initialize(credentials(second, "second-pass", std::nullopt)));
  EXPECT_EQ(term->account_info()->login, second);
  EXPECT_EQ(broker->password_checks(), before + 2) << "a full initialize remembers the login too";

  // What the connection remembers never lets a wrong password or server in.
  struct Case {
    const char* name;
    std::string password;
    std::string server;
  };
  for (const Case& c : {Case{"wrong password", "second-pasS", "Corvantis-Demo"},
                        Case{"the other account's password", demo->password, "Corvantis-Demo"},
                        Case{"wrong server", "second-pass", "Other-Live"}}) {
    // Goes back to a valid account first, so the empty account_info() below shows that the refused
    // login dropped a working one.
    ASSERT_TRUE(term->login(demo->login, demo->password, demo->server));
    EXPECT_FALSE(term->login(second, c.password, c.server)) << c.name;
    EXPECT_EQ(term->last_error().code, RES_E_AUTH_FAILED) << c.name;
    EXPECT_FALSE(term->account_info()) << c.name;
  }
  // Another connection has verified nothing yet.
  auto side = term->open_session();
  // Counted afresh, since the refused attempts above may have cost checks of their own.
  const std::uint64_t checks = broker->password_checks();
  ASSERT_TRUE(side->initialize(credentials(second, "second-pass", "Corvantis-Demo")));
  // What was verified belongs to one connection: the new session pays for its own check, although
  // term has already verified this account.
  EXPECT_EQ(broker->password_checks(), checks + 1);
}

TEST_F(Connection, ASecondSessionLogsInWithoutTakingOverTheFirst) {
  start();
  const std::int64_t demo = term->account_info()->login;
  AccountSpec spec;
  spec.password = "pw-2";
  const std::int64_t second = broker->add_account(spec);
  auto side = term->open_session();
  ASSERT_TRUE(side);
  ASSERT_TRUE(side->initialize(credentials(second, "pw-2", std::nullopt)));
  EXPECT_EQ(side->account_info()->login, second);
  EXPECT_EQ(term->account_info()->login, demo);
  // Unlike term->login() in the earlier test, a login in a side session does not change the
  // account the terminal remembers.
  EXPECT_EQ(broker->terminal_login(), demo);
  // Ending the side session must leave the first connection working.
  side->shutdown();
  EXPECT_TRUE(term->symbol_info_tick("EURUSD"));
  // Orders go to each session's own account.
  ASSERT_TRUE(side->initialize(credentials(second, "pw-2", "Corvantis-Demo")));
  ASSERT_EQ(side->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.1))->retcode, TRADE_RETCODE_DONE);
  EXPECT_EQ(side->positions_get()->size(), 1u);
  EXPECT_TRUE(term->positions_get()->empty());
}

TEST_F(Connection, EachThreadReadsItsOwnLastError) {
  start();
  std::promise<void> failed;
  std::promise<void> checked;
  // The two promises fix the order: this thread fails first, the main thread then makes a
  // successful call, and only after that does this thread read its error. If the error were shared
  // between threads, it would read RES_S_OK here.
  std::thread other([&] {
    term->symbol_info("NOPE");
    failed.set_value();
    checked.get_future().wait();
    EXPECT_EQ(term->last_error().code, RES_E_NOT_FOUND);
  });
  failed.get_future().wait();
  ASSERT_TRUE(term->symbol_info("EURUSD"));
  EXPECT_EQ(term->last_error().code, RES_S_OK);
  checked.set_value();
  other.join();
}

TEST_F(Connection, InjectedFaults) {
  start();
  // The terminal stops answering.
  broker->set_terminal_down(true);
  EXPECT_FALSE(term->account_info());
  EXPECT_EQ(term->last_error().code, RES_E_INTERNAL_FAIL_CONNECT);
  // A new connection cannot be opened during the outage either, while the existing one recovers
  // below without another initialize().
  EXPECT_FALSE(SimulatedTerminal(broker).initialize());
  broker->set_terminal_down(false);
  EXPECT_TRUE(term->account_info());

  // The trade server is lost: the terminal answers, orders do not go through.
  broker->set_trade_server_connected(false);
  EXPECT_FALSE(term->terminal_info()->connected);
  // Unlike the outage above, the call returns a result, and the failure is in its retcode. Callers
  // have to check both levels.
  EXPECT_EQ(term->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.1))->retcode, TRADE_RETCODE_CONNECTION);
  broker->set_trade_server_connected(true);

  // The next N orders are refused with a given code.
  broker->refuse_next_orders(2, TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode");
  EXPECT_EQ(term->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.1))->retcode, TRADE_RETCODE_INVALID_FILL);
  EXPECT_EQ(term->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.1))->retcode, TRADE_RETCODE_INVALID_FILL);
  EXPECT_EQ(term->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.1))->retcode, TRADE_RETCODE_DONE);
  // One position after four orders: neither the lost server nor the two refusals left a trace.
  EXPECT_EQ(term->positions_get()->size(), 1u);
}

TEST_F(Connection, DelayedCallsTimeOutOrWaitForRelease) {
  start();
  broker->set_call_delay(kDelayForever);
  // An initialize with a timeout gives up with the terminal's time-out error.
  SimulatedTerminal conn(broker);
  InitializeParams p;
  // A short limit, since the delay has no end and this call can return only by timing out.
  p.timeout_ms = 30;
  EXPECT_FALSE(conn.initialize(p));
  EXPECT_EQ(conn.last_error().to_string(), "(-10005, 'IPC timeout')");
  // Other calls wait until the delay is lifted.
  auto pending = std::async(std::launch::async, [&] { return term->account_info(); });
  // Still blocked after 20 ms, so the call is waiting and has not failed.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Releases the call already waiting as well as later ones. It has to happen before the future is
  // destroyed, because the destructor of a std::async future waits for its task.
  broker->set_call_delay(std::chrono::milliseconds(0));
  EXPECT_TRUE(pending.get());
}

TEST_F(Connection, SafeUnderCallsFromManyThreads) {
  start();
  // Fixed reference price for the stops below. The workers share it read-only, so it needs no
  // lock.
  const Tick t = *term->symbol_info_tick("EURUSD");
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, closed{0};
  std::thread ticker([&] {
    // Keeps moving the clock while the workers trade, so prices change and stops can be hit
    // between their calls.
    while (!stop) {
      advance(1.0);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      // Odd workers share one connection object and even ones open their own session, so both
      // kinds of concurrent use are covered. All trade on the same account, which is why the
      // totals can be compared at the end.
      auto conn = w % 2 ? term : std::static_pointer_cast<SimulatedTerminal>(term->open_session());
      if (w % 2 == 0) {
        ASSERT_TRUE(conn->initialize());
      }
      for (int i = 0; i < 150; ++i) {
        // Each worker makes 150 calls, 30 of each kind.
        switch (i % 5) {
          case 0: {
            TradeRequest r = market("EURUSD", (i / 5) % 2 ? ORDER_TYPE_SELL : ORDER_TYPE_BUY, 0.01);
            // Every third opening order gets a stop 0.0005 beyond the starting price: for i = 0 a
            // buy with its stop below the bid, for i = 15 a sell with its stop above the ask.
            if (i % 3 == 0) r.sl = (i / 5) % 2 ? t.ask + 0.0005 : t.bid - 0.0005;
            auto res = conn->order_send(r);
            ASSERT_TRUE(res);
            // Only completed orders count, as a refusal is possible once the price has moved past
            // the stop.
            if (res->retcode == TRADE_RETCODE_DONE) ++opened;
            break;
          }
          case 1: {
            auto ps = conn->positions_get();
            ASSERT_TRUE(ps);
            if (!ps->empty()) {
              // Other workers see the same list and may try to close the same position; only a
              // request that reports DONE is counted.
              auto res = conn->order_send(close_of(ps->front()));
              ASSERT_TRUE(res);
              if (res->retcode == TRADE_RETCODE_DONE) ++closed;
            }
            break;
          }
          case 2:
            ASSERT_TRUE(conn->copy_rates_from_pos("EURUSD", TIMEFRAME_M15, 0, 100));
            break;
          case 3:
            ASSERT_TRUE(conn->account_info());
            break;
          default:
            ASSERT_TRUE(conn->symbol_info_tick("EURUSD"));
            ASSERT_TRUE(conn->history_deals_get(common::from_seconds(0), common::from_seconds(4e9)));
        }
      }
    });
  }
  // The workers finish before the ticker is stopped, so the clock runs during all their calls and
  // stands still for the totals below.
  for (auto& th : workers) th.join();
  stop = true;
  ticker.join();

  // Every opening made one position; every position left is open or was closed
  // by a request or a stop; the balance is the sum of the deals.
  auto deals = *term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9));
  int ins = 0, outs = 0;
  double money = 0.0;
  std::set<std::uint64_t> tickets;
  for (const TradeDeal& d : deals) {
    EXPECT_TRUE(tickets.insert(d.ticket).second) << "deal tickets are unique";
    money += d.profit + d.commission + d.swap;
    // Comes after the sum on purpose: a balance deal is money on the account, but neither opens
    // nor closes a position.
    if (d.type == DEAL_TYPE_BALANCE) continue;
    (d.entry == DEAL_ENTRY_IN ? ins : outs) += 1;
  }
  EXPECT_EQ(ins, opened.load());
  // Not equality, because positions closed by a stop appear in the deals without a worker having
  // counted them.
  EXPECT_GE(outs, closed.load());
  EXPECT_EQ(static_cast<int>(term->positions_get()->size()), ins - outs);
  EXPECT_NEAR(term->account_info()->balance, money, 1e-6);
}

TEST(ProcessTerminal, TestsInstallTheirOwnBackend) {
  SimulatorOptions opt;
  opt.use_secret_store = false;
  auto broker = std::make_shared<SimulatedBroker>(opt);
  auto mine = std::make_shared<SimulatedTerminal>(broker);
  // Replaces the backend for the whole process, so the test must undo it before it ends.
  set_terminal(mine);
  EXPECT_EQ(terminal(), mine);
  EXPECT_TRUE(terminal_available());
  set_terminal(nullptr);
  EXPECT_FALSE(terminal_available()) << "the terminal client can be made unavailable";
  // Restores the default; otherwise later tests in this process would find no terminal.
  reset_terminal();
}

}  // namespace
}  // namespace corvantis::mt5::testing
