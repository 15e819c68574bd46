// Production records end to end: the program (a copy of korvex-cli in a
// folder of its own, which keeps its database there) records what it does
// on emulated units, and `korvex-cli records` answers from the database.
#include "cli/cli.h"

#include "child_process.h"

#include "e2e/startup_rig.h"
#include "image/object_files.h"
#include "records/pg_test_server.h"
#include "records/record_store.h"
#include "records/record_writer.h"
#include "shell/text.h"
#include "sim/sim_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <map>
#include <tuple>

using namespace kvx;

namespace {

class Records : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvx-records-cli.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bin_ = dir_ + "/korvex-cli";
        std::filesystem::copy_file(KORVEX_CLI_BIN, bin_);
    }
    void TearDown() override {
        sim_.reset();
        unsetenv("KORVEX_SERIAL_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void startUnits(int n, const std::function<void(SimOptions&)>& tune = {}) {
        SimOptions o;
        o.units = n;
        o.dir = dir_ + "/ports";
        o.unit.resize(static_cast<size_t>(n));
        if (tune) tune(o);
        sim_ = std::make_unique<SimServer>(o);
        sim_->start();
        setenv("KORVEX_SERIAL_DIR", o.dir.c_str(), 1);
    }
    // The program run to its end: its exit status and standard output (and
    // error, withStderr).
    std::pair<int, std::string> run(const std::vector<std::string>& args, int timeoutMs = 60000, bool withStderr = false) {
        test::Child c = test::spawnChild(bin_, args, withStderr);
        std::string out = test::readUntil(c.out, "\x01", timeoutMs);
        close(c.out);
        return {test::waitExit(c.pid, 5000), out};
    }
    std::vector<ProductionRecord> records(const RecordFilter& f = {}) {
        return RecordStore(dir_ + "/" + kRecordsFileName, true).query(f);
    }
    // The off-line chips in a --json output.
    static size_t chips(const std::string& t) {
        size_t n = 0;
        for (size_t at = 0; (at = t.find("\"event\":\"offline\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // The records of runs started from now on (the units' off-line chips
    // counted while a download run closes are that run's).
    static RecordFilter fromNow() {
        RecordFilter f;
        f.sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        return f;
    }
    std::string dir_, bin_;
    std::unique_ptr<SimServer> sim_;
};

}  // namespace

// Eight units, channel 3 failing, serial numbers counted by the host, then a
// UID read: a record for each. On-line no request carries a serial number,
// so no record claims one: each holds the job's settings instead.
TEST_F(Records, AnAutoRunOnEightUnitsAndAUidRead) {
    startUnits(8, [](SimOptions& o) {
        SimFault f;
        std::string why;
        ASSERT_TRUE(parseSimFault("result:0x95:0x2C", f, why));
        o.unit[2].faults.push_back(f);
    });
    const std::string fw = dir_ + "/fw.bin";
    test::writeBytes(fw, test::patternBytes(32 * 1024, 21));
    auto [code, out] = run({"-q", "-c", "SC32F5232JV1G", "-f", fw, "--sn", "0x1000", "--sn-advance", "auto"});
    ASSERT_EQ(code, cli::kExitChannelFailed) << out;
    ASSERT_EQ(run({"-q", "-c", "SC32F5232JV1G", "read-id"}).first, cli::kExitOk);

    const auto all = records();
    ASSERT_EQ(all.size(), 9u);
    for (size_t i = 0; i < 8; ++i) {
        const ProductionRecord& r = all[i];
        SCOPED_TRACE(r.channel);
        EXPECT_EQ(r.operation, "auto");
        EXPECT_EQ(r.chip, "SC32F5232JV1G");
        EXPECT_EQ(r.imageFile, "fw.bin");
        EXPECT_EQ(r.unitModel, "Korvex200RTQ");
        EXPECT_EQ(r.unitNumber, r.channel);
        EXPECT_EQ(r.port, "COM" + std::to_string(r.channel));
        EXPECT_LE(r.startedMs, r.endedMs);
        EXPECT_EQ(r.ok, r.channel != 3);
        EXPECT_EQ(r.resultCode, r.channel == 3 ? 0x2C : 0);
        EXPECT_EQ(r.outcome, r.ok ? "ok" : "ng");
        EXPECT_FALSE(r.serialNumber);
        EXPECT_EQ(r.snStart, 0x1000u);
        EXPECT_EQ(r.snIncrement, 1u);
    }
    EXPECT_EQ(all[8].operation, "read-id");
    EXPECT_EQ(all[8].chipUid.size(), 24u);
    EXPECT_FALSE(all[8].snStart);

    EXPECT_EQ(run({"records", "--serial", "0x1004"}).first, cli::kExitChannelFailed);  // no chip got it
    auto [found, answer] = run({"records", "--outcome", "ng", "--json"});
    ASSERT_EQ(found, cli::kExitOk);
    const auto j = nlohmann::json::parse(answer);
    EXPECT_EQ(j["channel"], 3);
    EXPECT_EQ(j["image"], "fw.bin");
    EXPECT_EQ(j["fileChecksum"], all[0].fileChecksum ? format("0x%0.8x", *all[0].fileChecksum) : "");
    EXPECT_EQ(j["outcome"], "ng");
    EXPECT_EQ(j["reason"], "flash-error");
    EXPECT_EQ(j["serial"], nullptr);
    EXPECT_EQ(j["snStart"], 0x1000);
    EXPECT_EQ(run({"records", "--uid", all[8].chipUid}).first, cli::kExitOk);
    EXPECT_EQ(run({"records", "--serial", "0x2000"}).first, cli::kExitChannelFailed);  // none
    auto [sumCode, summary] = run({"records", "--summary", "--csv"});
    EXPECT_EQ(sumCode, cli::kExitOk);
    EXPECT_NE(summary.find(",SC32F5232JV1G,fw.bin,7,1,87.50\n"), std::string::npos) << summary;
    // The UID read is no chip: listed by its operation after the yield.
    EXPECT_NE(summary.find("\n\nstation,operation,count\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find(",read-id,1\n"), std::string::npos) << summary;

    // A 64 KB image on the 32 KB chip: refused and nothing recorded, or cut
    // with --allow-outside and the records say by how much.
    const std::vector<uint8_t> image64 = test::patternBytes(64 * 1024, 23);
    std::ofstream(dir_ + "/fw64k.hex") << hexText(image64.data(), 0, 0, 64 * 1024 - 1);
    const std::vector<std::string> big = {"-q", "-c", "SC32F5232JV1G", "-f", dir_ + "/fw64k.hex", "auto"};
    const RecordFilter cutRuns = fromNow();
    EXPECT_EQ(run(big).first, cli::kExitUsage);
    EXPECT_TRUE(records(cutRuns).empty());
    std::vector<std::string> allowed = big;
    allowed.insert(allowed.begin(), "--allow-outside");
    EXPECT_EQ(run(allowed).first, cli::kExitChannelFailed);  // channel 3 fails as before
    const auto cut = records(cutRuns);
    ASSERT_EQ(cut.size(), 8u);
    for (const ProductionRecord& r : cut) EXPECT_EQ(r.bytesCut, 32768) << r.channel;
}

// A database of odd records read back in each form: operations that
// program no chip apart from the yield, formulas kept from spreadsheets,
// control characters kept from the terminal; a --db that is no regular
// file and a password on the command line are told.
TEST_F(Records, ListingsOfOddRecords) {
    const std::string db = dir_ + "/odd.sqlite", fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<ProductionRecord> in;
    for (const auto& [operation, ok] : {std::pair{"auto", true}, std::pair{"auto", false}, std::pair{"read-address", true},
                                        std::pair{"blank-check", false}}) {
        ProductionRecord r;
        r.recordId = newRecordId(), r.station = "=1+2", r.channel = 1, r.chip = "SC32F5232JV1G";
        r.operation = operation, r.imageFile = "fw.hex", r.message = "\x1b[31mred", r.ok = ok;
        in.push_back(r);
    }
    RecordStore(db).insert(in);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {{"--summary"}, cli::kExitOk, {"       1        1  50.00%\n\nSTATION ", "\n=1+2             blank-check             1\n"}},
        {{"--summary", "--csv"},
         cli::kExitOk,
         {"'=1+2,SC32F5232JV1G,fw.hex,1,1,50.00\n\nstation,operation,count\n'=1+2,blank-check,1\n'=1+2,read-address,1\n"}},
        {{"--summary", "--json"}, cli::kExitOk, {R"("event":"operations","station":"=1+2","operation":"read-address","count":1})"}},
        {{"--csv"}, cli::kExitOk, {",'=1+2,1,", ",\x1b[31mred,"}},
        {{}, cli::kExitOk, {" \\x1B[31mred\n"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"records", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        auto [code, out] = run(args, 10000);
        EXPECT_EQ(code, c.code) << out;
        for (const std::string& s : c.says) EXPECT_NE(out.find(s), std::string::npos) << out;
        if (c.args.empty()) EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
    auto [fifoCode, fifoOut] = run({"records", "--db", fifo}, 10000, true);
    EXPECT_EQ(fifoCode, cli::kExitUsage);
    EXPECT_EQ(fifoOut, "korvex-cli: --db " + fifo + ": not a regular file (a FIFO)\n");
    auto [serverCode, serverOut] = run({"records", "--server", "postgresql://u:secret@127.0.0.1:1/db"}, 20000, true);
    EXPECT_EQ(serverCode, cli::kExitUsage);
    EXPECT_EQ(serverOut.rfind("korvex-cli: warning: --server holds a password, which is visible to other users in the "
                              "process list; use PGPASSWORD or ~/.pgpass\n", 0), 0u) << serverOut;
}

// Off-line production: a record per chip, 5000 of them, OK and NG as the
// units counted them, and no journal left once they are in.
TEST_F(Records, OffLineProductionRecordsEveryChip) {
    startUnits(8, [](SimOptions& o) {
        for (auto& u : o.unit) {
            u.chipIntervalMs = 2;
            u.offlineFailEvery = 10;
        }
    });
    test::writeBytes(dir_ + "/fw.bin", test::patternBytes(8 * 1024, 22));
    ASSERT_EQ(run({"-q", "-c", "SC32F5232JV1G", "-f", dir_ + "/fw.bin", "download"}).first, cli::kExitOk);
    const RecordFilter offlineRun = fromNow();
    auto [code, out] = run({"--json", "-q", "offline", "--chips", "5000"}, 120000);
    ASSERT_EQ(code, cli::kExitChannelFailed) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);  // NG chips
    const auto summary = nlohmann::json::parse(out.substr(out.rfind("{\"v\"")));
    const int ok = summary["offline"]["ok"], ng = summary["offline"]["ng"];
    ASSERT_GE(ok + ng, 5000);
    const auto all = records(offlineRun);
    EXPECT_EQ(static_cast<int>(all.size()), ok + ng);
    int recordedOk = 0;
    for (auto& r : all) {
        recordedOk += r.ok && r.operation == "offline";
        EXPECT_FALSE(r.serialNumber);  // the status frames do not tell one
    }
    EXPECT_EQ(recordedOk, ok);
    // Every record in: no pending-records journal is left.
    for (const auto& f : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(f.path().filename().string().find(".pending."), std::string::npos) << f.path();
}

// Killed without warning in the middle of off-line production on eight
// units: every chip it showed (an `offline` line on its output) is in the
// database once a writer has started on it again.
TEST_F(Records, AKillLosesNoChipItShowed) {
    startUnits(8, [](SimOptions& o) {
        for (auto& u : o.unit) {
            u.chipIntervalMs = 3;
            u.offlineFailEvery = 7;
        }
    });
    test::writeBytes(dir_ + "/fw.bin", test::patternBytes(8 * 1024, 23));
    ASSERT_EQ(run({"-q", "-c", "SC32F5232JV1G", "-f", dir_ + "/fw.bin", "download"}).first, cli::kExitOk);
    const RecordFilter offlineRun = fromNow();
    test::Child c = test::spawnChild(bin_, {"--json", "-q", "offline"});
    std::string out = test::readUntil(c.out, [](const std::string& t) { return chips(t) >= 400; }, 60000);
    kill(c.pid, SIGKILL);
    test::waitExit(c.pid, 5000);
    out += test::readUntil(c.out, "\x01", 200);  // what it wrote before the kill
    close(c.out);
    // Chips by channel, time and outcome (a channel's chips that came in one
    // read have one time).
    std::map<std::tuple<int, int64_t, bool>, int> shown, recorded;
    int shownChips = 0;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const auto e = nlohmann::json::parse(out.substr(at, nl - at), nullptr, false);
        if (e.is_discarded() || e["event"] != "offline") continue;
        ++shown[{e["channel"].get<int>(), parseRecordTime(e["time"].get<std::string>()).value_or(0), e["ok"].get<bool>()}];
        ++shownChips;
    }
    ASSERT_GE(shownChips, 400) << out.substr(0, 500);
    {
        RecordWriter start(dir_ + "/" + kRecordsFileName, [](const std::string& p) { ADD_FAILURE() << p; });
        ASSERT_TRUE(start.flush(20000));
    }
    for (const ProductionRecord& r : records(offlineRun))
        if (r.operation == "offline") ++recorded[{r.channel, r.endedMs, r.ok}];
    for (const auto& [chip, n] : shown)
        EXPECT_GE(recorded[chip], n) << "channel " << std::get<0>(chip) << " at " << std::get<1>(chip);
}

// Records that cannot be kept fail the run, however short, with the
// database's or the server's own reason on standard error and in a JSON
// error event: a database whose folder is a file, a file in the database's
// place that is no database (set aside), a server that refuses the password.
TEST_F(Records, AProblemWithTheRecordsIsToldAndFailsTheRun) {
    startUnits(1);
    std::unique_ptr<test::PgTestServer> server;
    struct Case {
        const char* name;
        std::function<std::string()> arrange;  // the variable to set, "NAME=VALUE", or ""
        std::string reason;
        std::string binary;  // the program's copy keeps its files beside it; the build's, in KORVEX_HOME
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"database folder is a file",
         [&] {
             test::writeBytes(dir_ + "/file", {'x'});
             return "KORVEX_HOME=" + dir_ + "/file/home";
         },
         "Production records " + dir_ + "/file/home/" + kRecordsFileName + ": unable to open database file", KORVEX_CLI_BIN,
         {"-P", "COM1"}},  // no port map can be read there
        {"corrupt database",
         [&] {
             test::writeBytes(dir_ + "/" + kRecordsFileName, std::vector<uint8_t>(4096, 'x'));
             return std::string();
         },
         "Production records " + dir_ + "/" + kRecordsFileName + ": file is not a database; it was set aside as ", bin_, {}},
        {"wrong server password",
         [&] {
             server = std::make_unique<test::PgTestServer>();
             const std::string why = server->start();
             if (!why.empty()) return "SKIP " + why;
             std::string error;
             const std::string url = server->passwordRole("station", "right", "wrong", &error);
             return url.empty() ? "SKIP " + error : "KORVEX_RECORDS=" + url;
         },
         "password authentication failed for user \"station\"", bin_, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string env = c.arrange();
        if (env.rfind("SKIP ", 0) == 0) {
            if (server && server->binariesMissing()) continue;  // no PostgreSQL here
            ADD_FAILURE() << env;
            continue;
        }
        const size_t eq = env.find('=');
        if (!env.empty()) setenv(env.substr(0, eq).c_str(), env.substr(eq + 1).c_str(), 1);
        std::vector<std::string> args = {"--json", "-q", "-c", "SC32F5232JV1G", "read-id"};
        args.insert(args.begin(), c.args.begin(), c.args.end());
        test::Child child = test::spawnChild(c.binary, args, true);
        const std::string out = test::readUntil(child.out, "\x01", 60000);
        close(child.out);
        const int code = test::waitExit(child.pid, 5000);
        if (!env.empty()) unsetenv(env.substr(0, eq).c_str());
        EXPECT_EQ(code, cli::kExitChannelFailed) << out;
        bool onStderr = false, inJson = false;
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = out.substr(at, nl - at);
            onStderr = onStderr || (line.rfind("korvex-cli: ", 0) == 0 && line.find(c.reason) != std::string::npos);
            const auto e = nlohmann::json::parse(line, nullptr, false);
            inJson = inJson || (!e.is_discarded() && e["event"] == "error" &&
                                e["message"].get<std::string>().find(c.reason) != std::string::npos);
        }
        EXPECT_TRUE(onStderr) << out;
        EXPECT_TRUE(inJson) << out;
        EXPECT_EQ(out.find("wrong@"), std::string::npos) << out;  // never the password
    }
}

// Off-line production ended by SIGHUP or SIGTERM, or by the reader of its
// output going away (| head): the run shuts down as on Ctrl+C, with every
// chip it reported in the database.
TEST_F(Records, HangUpTerminateAndAClosedPipeEndTheRunCleanly) {
    startUnits(2, [](SimOptions& o) {
        for (auto& u : o.unit) u.chipIntervalMs = 5;
    });
    test::writeBytes(dir_ + "/fw.bin", test::patternBytes(8 * 1024, 24));
    ASSERT_EQ(run({"-q", "-c", "SC32F5232JV1G", "-f", dir_ + "/fw.bin", "download"}).first, cli::kExitOk);
    for (const int sig : {SIGHUP, SIGTERM, 0}) {  // 0: the reader closes the pipe
        SCOPED_TRACE(sig);
        const RecordFilter thisRun = fromNow();
        test::Child c = test::spawnChild(bin_, {"--json", "-q", "offline"});
        std::string out = test::readUntil(c.out, [](const std::string& t) { return chips(t) >= 20; }, 60000);
        ASSERT_GE(chips(out), 20u) << out.substr(0, 500);
        if (sig) kill(c.pid, sig);
        else close(c.out);
        // Killed by SIGPIPE it would show 141.
        EXPECT_EQ(test::waitExit(c.pid, 30000), cli::kExitInterrupted);
        if (sig) close(c.out);
        EXPECT_GE(records(thisRun).size(), chips(out));
    }
}
