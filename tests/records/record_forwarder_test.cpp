// Many stations, one PostgreSQL server: records forwarded from each
// station's database arrive once, intact and in order, through a server
// outage; reading them back from the server gives what the station's
// database gives; and where the records go is read from the environment
// and records.conf. The server is a throw-away one (pg_test_server.h).
#include "records/pg_record_store.h"
#include "records/record_forwarder.h"
#include "records/record_store.h"
#include "records/record_writer.h"
#include "records/pg_test_server.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

using namespace kvx;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/kvx-forward.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Every field takes a value that a narrower or wrongly typed server column
// would change: 32-bit values above 2^31, 16-bit ones above 2^15, NULLs,
// negative codes, multi-byte text.
ProductionRecord record(int n, const std::string& station) {
    ProductionRecord r;
    r.recordId = newRecordId();
    r.station = station;
    r.startedMs = 1'796'000'000'000 + n * 1000;
    r.endedMs = r.startedMs + 500 + n % 7;
    r.channel = 1 + n % 8;
    r.port = "/dev/ttyUSB" + std::to_string(r.channel);
    r.usbVid = "0403";
    r.usbPid = "6015";
    r.usbSerial = "FT" + std::to_string(n % 3);
    r.unitModel = "Korvex200RTQ";
    r.unitFirmware = "V2.10";
    r.unitNumber = r.channel;
    r.chip = n % 2 ? "SC32F5232JV1G" : "CPT2816QN24-A1";
    r.operation = n % 5 ? (n % 7 == 3 ? "blank-check" : "auto") : "offline";
    r.imageFile = n % 3 ? "fw.hex" : "固件 v2.hex";
    if (n % 4) r.fileChecksum = 0xFFFFFF00u + static_cast<uint32_t>(n % 256);
    if (n % 3) r.flashCrc = static_cast<uint16_t>(0xFF00 + n % 256);
    if (n % 5) r.flashAcc = static_cast<uint16_t>(0x8000 + n);
    r.serialNumber = 0x80000000u + static_cast<uint32_t>(n);
    r.chipUid = n % 6 ? "" : "4B56583230300130102030" + std::to_string(10 + n % 90);
    r.ok = n % 9 != 4;
    if (n % 11) r.resultCode = r.ok ? 0 : -44;
    r.message = r.ok ? "Main Flash数据校验成功！" : "Flash Memory错误！ 'quoted' \"twice\"";
    return r;
}

auto fields(const ProductionRecord& r) {
    return std::tie(r.recordId, r.station, r.startedMs, r.endedMs, r.channel, r.port, r.usbVid, r.usbPid, r.usbSerial,
                    r.unitModel, r.unitFirmware, r.unitNumber, r.chip, r.operation, r.imageFile, r.fileChecksum, r.flashCrc,
                    r.flashAcc, r.serialNumber, r.chipUid, r.resultCode, r.message, r.ok);
}

// What the callbacks of a forwarder were told.
struct Reports {
    std::mutex m;
    std::vector<std::string> problems;
    int recoveries = 0;
    std::function<void(const std::string&)> problem() {
        return [this](const std::string& p) {
            std::lock_guard<std::mutex> l(m);
            problems.push_back(p);
        };
    }
    std::function<void()> recovered() {
        return [this] {
            std::lock_guard<std::mutex> l(m);
            ++recoveries;
        };
    }
};

class PgRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new test::PgTestServer;
        why_ = server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_->binariesMissing()) GTEST_SKIP() << "No PostgreSQL server to test with: " << why_;
        ASSERT_TRUE(why_.empty()) << "The throw-away PostgreSQL server did not start: " << why_;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string error;
        url_ = server_->createDatabase(name, &error);
        ASSERT_FALSE(url_.empty()) << error;
    }
    static test::PgTestServer* server_;
    static std::string why_;
    std::string url_;
};
test::PgTestServer* PgRecords::server_ = nullptr;
std::string PgRecords::why_;

}  // namespace

// Two stations write and forward at the same time: the server holds each
// record once with every field as written; forwarding a station's records
// a second time (its marks lost) adds nothing.
TEST_F(PgRecords, TwoStationsForwardAtOnceEachRecordOnceIntact) {
    TempDir d;
    constexpr int kEach = 1500;
    struct Station {
        std::string name, path;
        std::vector<ProductionRecord> made;
    };
    Station stations[2] = {{"line-A", d.path + "/a.sqlite", {}}, {"line-B", d.path + "/b.sqlite", {}}};
    Reports reports;
    std::vector<std::thread> threads;
    for (Station& station : stations)
        threads.emplace_back([s = &station, &reports, this] {
            RecordWriter writer(s->path, reports.problem());
            RecordForwarder forwarder(s->path, url_, reports.problem(), reports.recovered());
            for (int n = 0; n < kEach; ++n) {
                s->made.push_back(record(n, s->name));
                writer.add(s->made.back());
                if (n % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
            EXPECT_TRUE(writer.flush(5000));
            EXPECT_EQ(forwarder.finish(15000), 0);
            EXPECT_EQ(forwarder.forwarded(), uint64_t{kEach});
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(reports.problems.empty()) << reports.problems.front();

    auto expectOnServer = [&] {
        const auto got = PgRecordStore(url_).query({});
        ASSERT_EQ(got.size(), size_t{2 * kEach});
        std::map<std::string, const ProductionRecord*> byId;
        for (const auto& r : got) byId[r.recordId] = &r;
        for (const Station& s : stations)
            for (const ProductionRecord& r : s.made) {
                auto it = byId.find(r.recordId);
                ASSERT_NE(it, byId.end()) << s.name << " " << r.recordId;
                EXPECT_TRUE(fields(*it->second) == fields(r)) << s.name << " record " << r.recordId << " changed";
            }
    };
    expectOnServer();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(stations[0].path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE records SET forwarded = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        RecordForwarder again(stations[0].path, url_, reports.problem());
        EXPECT_EQ(again.finish(15000), 0);
        EXPECT_EQ(again.forwarded(), uint64_t{kEach});
    }
    EXPECT_TRUE(reports.problems.empty()) << reports.problems.front();
    expectOnServer();
}

// The server goes away and comes back while records keep coming: one
// failure message (naming the server, never the password), one recovery,
// and every record on the server once, in the order the station wrote them.
TEST_F(PgRecords, ServerStoppedAndRestartedMidRunLosesNothing) {
    TempDir d;
    const std::string path = d.path + "/s.sqlite";
    const std::string password = "pw-Secret-77";
    std::string url = url_;
    url.replace(url.find("korvex@"), 7, "korvex:" + password + "@");
    Reports reports;
    std::atomic<bool> producing{true};
    std::atomic<int> made{0};
    {
        RecordWriter writer(path, [](const std::string& p) { ADD_FAILURE() << p; });
        RecordForwarder forwarder(path, url, reports.problem(), reports.recovered());
        std::thread producer([&] {
            while (producing) {
                writer.add(record(made, "line-C"));
                ++made;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::string restarted = server_->restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        producing = false;
        producer.join();
        ASSERT_TRUE(restarted.empty()) << restarted;
        EXPECT_TRUE(writer.flush(5000));
        EXPECT_EQ(forwarder.finish(15000), 0);
    }
    ASSERT_EQ(reports.problems.size(), 1u);
    EXPECT_EQ(reports.recoveries, 1);
    const std::string& problem = reports.problems[0];
    EXPECT_NE(problem.find("127.0.0.1:" + std::to_string(server_->port())), std::string::npos) << problem;
    EXPECT_EQ(problem.find(password), std::string::npos) << problem;

    const auto got = PgRecordStore(url_).query({});
    ASSERT_EQ(got.size(), static_cast<size_t>(made.load()));
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i].serialNumber, 0x80000000u + i) << "record " << i << " out of order or missing";
}

// Every filter and the yield read the same from the server as from the
// station's database, through the one RecordSource interface.
TEST_F(PgRecords, ReadingBackThroughTheServerMatchesTheStationDatabase) {
    TempDir d;
    const std::string path = d.path + "/r.sqlite";
    std::vector<ProductionRecord> in;
    for (int n = 0; n < 40; ++n) in.push_back(record(n, n % 3 ? "line-B" : "Line-a"));
    {
        RecordWriter writer(path, {});
        for (const auto& r : in) writer.add(r);
        ASSERT_TRUE(writer.flush(5000));
        RecordForwarder forwarder(path, url_, [](const std::string& p) { ADD_FAILURE() << p; });
        ASSERT_EQ(forwarder.finish(15000), 0);
    }
    const auto local = openRecordSource(path);
    const auto server = openRecordSource(url_);
    EXPECT_EQ(server->where(), url_);

    RecordFilter all, bySerial, byUid, byStation, ng, window, newest, newestGoodOfStation;
    bySerial.serialNumber = 0x80000000u + 7;
    byUid.chipUid = "4b5658323030013010203016";  // record 6, asked in lower case
    byStation.station = "Line-a";
    ng.ok = false;
    window.sinceMs = in[5].endedMs;
    window.untilMs = in[20].endedMs;
    newest.limit = 3;
    newestGoodOfStation.limit = 4;
    newestGoodOfStation.ok = true;
    newestGoodOfStation.station = "line-B";
    newestGoodOfStation.sinceMs = in[2].endedMs;
    const std::pair<const char*, RecordFilter> cases[] = {
        {"all", all},         {"serial", bySerial}, {"uid", byUid},       {"station", byStation},
        {"outcome", ng},      {"window", window},   {"newest", newest},   {"combined", newestGoodOfStation}};
    for (const auto& [name, f] : cases) {
        SCOPED_TRACE(name);
        const auto want = local->query(f), got = server->query(f);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_FALSE(want.empty());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(fields(got[i]) == fields(want[i])) << "row " << i;
        auto key = [](const YieldRow& y) { return std::tie(y.station, y.chip, y.imageFile, y.ok, y.ng); };
        const auto wantYield = local->yield(f), gotYield = server->yield(f);
        ASSERT_EQ(gotYield.size(), wantYield.size());
        for (size_t i = 0; i < wantYield.size(); ++i) EXPECT_TRUE(key(gotYield[i]) == key(wantYield[i])) << "yield row " << i;
        auto count = [](const OperationCount& c) { return std::tie(c.station, c.operation, c.count); };
        const auto wantOthers = local->operations(f), gotOthers = server->operations(f);
        ASSERT_EQ(gotOthers.size(), wantOthers.size());
        for (size_t i = 0; i < wantOthers.size(); ++i) EXPECT_TRUE(count(gotOthers[i]) == count(wantOthers[i])) << "operation row " << i;
    }
}

// Text the server cannot take (bytes that are not UTF-8, a NUL) goes as
// \xHH: the record and those after it arrive, nothing waits.
TEST_F(PgRecords, TextTheServerCannotTakeIsEscapedNotStuck) {
    TempDir d;
    const std::string path = d.path + "/u.sqlite";
    std::vector<ProductionRecord> in = {record(1, "S"), record(2, "S"), record(3, "S")};
    in[1].imageFile = "caf\xe9.hex";
    in[1].station = "S\xff";
    in[1].message = std::string("cut\0here", 8) + " 数据";
    {
        RecordWriter writer(path, {});
        for (const auto& r : in) writer.add(r);
        ASSERT_TRUE(writer.flush(5000));
        Reports reports;
        RecordForwarder forwarder(path, url_, reports.problem());
        EXPECT_EQ(forwarder.finish(10000), 0);
        EXPECT_TRUE(reports.problems.empty()) << reports.problems.front();
    }
    const auto got = PgRecordStore(url_).query({});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].imageFile, "caf\\xE9.hex");
    EXPECT_EQ(got[1].station, "S\\xFF");
    EXPECT_EQ(got[1].message, "cut\\x00here 数据");
    EXPECT_TRUE(fields(got[2]) == fields(in[2]));
}

// A server whose tables a newer program made is neither written nor read;
// the records wait in the station's database. A server without the tables
// is told as such when read.
TEST_F(PgRecords, NewerServerSchemaIsRefused) {
    try {
        PgRecordStore reader(url_);
        FAIL() << "a server without records was read";
    } catch (const PgError& e) {
        EXPECT_NE(std::string(e.what()).find("holds no production records"), std::string::npos) << e.what();
    }
    TempDir d;
    const std::string path = d.path + "/n.sqlite";
    RecordStore(path).insert({record(1, "S"), record(2, "S")});
    {
        RecordForwarder forwarder(path, url_, [](const std::string& p) { ADD_FAILURE() << p; });
        ASSERT_EQ(forwarder.finish(10000), 0);
    }
    const std::string db = url_.substr(url_.rfind('/') + 1);
    ASSERT_TRUE(server_->exec(db, "UPDATE korvex_schema SET version = 99"));
    RecordStore(path).insert({record(3, "S")});
    Reports reports;
    {
        RecordForwarder forwarder(path, url_, reports.problem());
        EXPECT_EQ(forwarder.finish(1500), 1);
    }
    ASSERT_EQ(reports.problems.size(), 1u);
    EXPECT_NE(reports.problems[0].find("newer version of this program (schema 99)"), std::string::npos)
        << reports.problems[0];
    EXPECT_THROW(PgRecordStore{url_}, PgError);
}

TEST(RecordsSettings, EnvironmentWinsOverRecordsConf) {
    TempDir d;
    const std::string conf = d.path + "/" + kRecordsConfFileName;
    std::ofstream(conf) << "# where the records go\n"
                           "server = postgresql://line@db.example/prod   # the plant's server\n"
                           "  station=Line 4\n"
                           "# server = postgresql://old/records\n";
    const std::string bad = d.path + "/bad.conf";
    std::ofstream(bad) << "server = mysql://db/prod\ncolour = red\njust words\n";
    // The password from a file of the owner's (relative to the
    // configuration's folder), never from one others may read, nor beside
    // a password in the address.
    const std::string secret = d.path + "/secret", shared = d.path + "/shared";
    std::ofstream(secret) << "p@ss w/rd\nignored\n";
    std::ofstream(shared) << "pw\n";
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(shared, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    const std::string withFile = d.path + "/file.conf", withShared = d.path + "/shared.conf", both = d.path + "/both.conf";
    std::ofstream(withFile) << "server = postgresql://line@db/prod?sslmode=require\npassword_file = secret\n";
    std::ofstream(withShared) << "server = postgresql://line@db/prod\npassword_file = " + shared + "\n";
    std::ofstream(both) << "password_file = secret\nserver = postgresql://line:pw@db/prod\n";
    struct Case {
        const char* name;
        std::string path;
        const char *recordsEnv, *stationEnv;
        bool enabled;
        std::string server, station;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"file only", conf, nullptr, nullptr, true, "postgresql://line@db.example/prod", "Line 4", {}},
        {"environment wins", conf, "postgres://other/x", "Line 9", true, "postgres://other/x", "Line 9", {}},
        {"off", conf, "off", nullptr, false, "postgresql://line@db.example/prod", "Line 4", {}},
        {"no file", d.path + "/none.conf", "", "", true, "", "", {}},
        {"password file", withFile, nullptr, nullptr, true,
         "postgresql://line@db/prod?sslmode=require&password=p%40ss%20w%2Frd", "", {}},
        {"password file others may read", withShared, nullptr, nullptr, true, "postgresql://line@db/prod", "",
         {withShared + " line 2: password_file " + shared + " may be read by other users (chmod 600 it): it is not used"}},
        {"password twice", both, nullptr, nullptr, true, "postgresql://line:pw@db/prod", "",
         {both + " line 1: password_file is not used: the server address holds a password"}},
        {"not understood",
         bad,
         "yes",
         nullptr,
         true,
         "",
         "",
         {bad + " line 1: the server must be a postgresql:// address; records are kept in this station's database only",
          bad + " line 2: unknown setting \"colour\"",
          bad + " line 3: not understood (expected \"server = ...\" or \"station = ...\")",
          "KORVEX_RECORDS is neither \"off\" nor a postgresql:// address: it is not used"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordsSettings s = readRecordsSettings(c.path, c.recordsEnv, c.stationEnv);
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.server, c.server);
        EXPECT_EQ(s.station, c.station);
        EXPECT_EQ(s.problems, c.problems);
    }
}

// A server address as messages show it: the password, in the user part or
// as a parameter, is gone; one libpq quotes from a malformed address too.
TEST(RecordsServer, PasswordNeverShown) {
    const std::pair<std::string, std::string> shown[] = {
        {"postgresql://u:pw1@h:5433/db?sslmode=require&password=pw2&connect_timeout=3",
         "postgresql://u@h:5433/db?sslmode=require&connect_timeout=3"},
        {"postgres://u@h/db", "postgres://u@h/db"},
        {"host=h password='a b' dbname=x", "host=h password=*** dbname=x"},
    };
    for (const auto& [url, want] : shown) EXPECT_EQ(serverForDisplay(url), want);
    try {
        PgConnection c("postgresql://u:p%zzword@127.0.0.1:1/db", 1000);
        FAIL() << "a malformed address connected";
    } catch (const PgError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.find("p%zz"), std::string::npos) << m;
        EXPECT_NE(m.find("postgresql://u@127.0.0.1:1/db"), std::string::npos) << m;
    }
}

// Without the client library (not installed, or broken) the records stay in
// the station's database and the forwarder says why, once; reading from the
// server fails with the same reason.
TEST(RecordsServer, MissingClientLibraryKeepsTheRecordsAndSaysSo) {
    TempDir d;
    const std::string path = d.path + "/l.sqlite";
    RecordStore(path).insert({record(1, "S"), record(2, "S")});
    const std::string url = "postgresql://korvex:pw-9@127.0.0.1:1/records";
    const std::string why = "PostgreSQL client library libpq-absent.so.5 could not be loaded: libpq-absent.so.5: ";
    setPgLibraryNameForTesting("libpq-absent.so.5");
    Reports reports;
    {
        RecordForwarder forwarder(path, url, reports.problem(), reports.recovered());
        EXPECT_EQ(forwarder.finish(15000), 2);
    }
    std::string readError;
    try {
        PgRecordStore{url};
    } catch (const PgError& e) {
        readError = e.what();
    }
    setPgLibraryNameForTesting("libpq.so.5");
    ASSERT_EQ(reports.problems.size(), 1u);
    EXPECT_NE(reports.problems[0].find("server postgresql://korvex@127.0.0.1:1/records: " + why), std::string::npos)
        << reports.problems[0];
    EXPECT_NE(reports.problems[0].find("the records stay in " + path), std::string::npos) << reports.problems[0];
    EXPECT_NE(readError.find(why), std::string::npos) << readError;
    EXPECT_EQ(RecordStore(path, true).unforwardedCount(), 2);
}
