/*
 * Exercises the audit log through real files in temporary folders: entries are appended through an
 * opened log, the file's text is read back or altered, and a fresh check of the file gives the
 * verdict to compare. Each entry carries the hash of the one before it, starting from
 * kAuditGenesisHash, so a tampered line shows up either in itself or in the line that follows.
 * Other tests cover unreadable input, writers sharing one file, a write cut short, clock
 * conversion and the report of an unfinished acquisition. Each test works in its own folder and
 * shares no state with the others.
 */
#include "forensics/audit_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "forensics/audit_line.h"
#include "forensics/clock.h"
#include "testing/test_support.h"

namespace kd::forensics {
namespace {

using kd::testing::read_file;
using kd::testing::TempDir;
using kd::testing::write_file;

// Copies the bytes as they are, so carriage returns and invalid UTF-8 survive for exact
// comparisons.
std::string text_of(const std::filesystem::path& p) {
  auto b = read_file(p);
  return std::string(b.begin(), b.end());
}

// A final line feed adds no empty element, while a blank line inside the text does: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    // A last line without a line feed runs to the end of the text; i then lands past the end and
    // stops the loop.
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Puts a line feed after the last line too, so it undoes split_lines for any text that ends in
// one. Cases that need another ending add or cut characters themselves.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A log of four entries written through the API.
std::string make_log(const std::filesystem::path& p) {
  auto log = open_audit_log(p);
  EXPECT_TRUE(log) << log.error().text();
  // The tamper table searches these entries for literal text such as "ranges=1" and the action
  // "acquire.step", so changing them here means changing the cases there.
  for (const char* d : {"case=A source=x", "ranges=1 bytes_zeroed=512", "sha256=ab result=match", "done"}) {
    auto e = append_audit_entry(*log, "acquire.step", d);
    EXPECT_TRUE(e) << e.error().text();
  }
  return text_of(p);
}

// A broken chain is an ordinary value here; only a failure to read the log fails the test. The
// default verdict returned then lets the caller carry on to its own comparison.
AuditVerdict verdict_of(const std::filesystem::path& p) {
  auto v = audit_log_verdict(p);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : AuditVerdict{};
}

// The expected digest comes from a separate program, which pins the hashed text itself: sequence,
// time, action, detail and previous hash joined by "|", with no line feed at the end. The detail
// holds a "|" and a two-byte character to show that both go into the hash unescaped.
TEST(AuditEntryHash, IsSha256OfTheJoinedFieldsAsOpensslComputesIt) {
  TempDir dir;
  const std::string text = "7|1700000000123|llm.request|a|b=c d\xc3\xa9|" + kAuditGenesisHash;
  write_file(dir / "t.txt", text);
  auto out = kd::testing::run_command("openssl dgst -sha256 -r " + kd::testing::shell_quote((dir / "t.txt").string()), 30);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  // With -r the digest is printed first, and 64 hex digits are the 32 bytes of SHA-256; the file
  // name after them is cut off.
  EXPECT_EQ(audit_entry_hash(7, 1700000000123, "llm.request", "a|b=c d\xc3\xa9", kAuditGenesisHash),
            out.output.substr(0, 64));
}

TEST(AuditLog, AppendsChainedLinesThatCheckAsValid) {
  TempDir dir;
  const auto p = dir / "audit.log";
  // A log that does not exist counts as a valid chain of no entries, whose last hash is the
  // starting value.
  EXPECT_EQ(verdict_of(p), AuditVerdict::make_valid(0, kAuditGenesisHash));
  EXPECT_FALSE(std::filesystem::exists(p)) << "checking must not create the log";

  auto log = open_audit_log(p);
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_EQ(std::filesystem::file_size(p), 0u);

  // Taken before the append, so the entry's time can be no earlier unless the system clock is set
  // back in between.
  const uint64_t before = unix_ms_now();
  // Quote, tab, backslash and byte 0x01 must be escaped in the line, while 0x7F must appear as it
  // is.
  auto a = append_audit_entry(*log, "acquire.start", "case=\"1\"\t\\ path=/x/\x7f\x01");
  auto b = append_audit_entry(*log, "acquire.done", "sha256=00 verified=true");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seq, 1u);
  EXPECT_EQ(a->prev, kAuditGenesisHash);
  EXPECT_GE(a->time_ms, before);
  EXPECT_EQ(b->seq, 2u);
  EXPECT_EQ(b->prev, a->hash);
  EXPECT_EQ(log->last_seq(), 2u);
  EXPECT_EQ(log->last_hash(), b->hash);

  // The exact line form: compact, keys in order, only the required escapes.
  const auto lines = split_lines(text_of(p));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"seq\":1,\"time_ms\":" + std::to_string(a->time_ms) +
                          ",\"action\":\"acquire.start\",\"detail\":\"case=\\\"1\\\"\\t\\\\ path=/x/\x7f\\u0001\""
                          ",\"prev\":\"" + kAuditGenesisHash + "\",\"hash\":\"" + a->hash + "\"}");
  EXPECT_EQ(text_of(p).back(), '\n');

  auto check = verify_audit_log(p);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->broken);
  ASSERT_EQ(check->entries.size(), 2u);
  // Entries parsed from the file must equal those the appends returned, so nothing is lost between
  // memory and text.
  EXPECT_EQ(check->entries[0], *a);
  EXPECT_EQ(check->entries[1], *b);
  EXPECT_EQ(verdict_of(p), AuditVerdict::make_valid(2, b->hash));

  // A later opening continues the chain.
  auto again = open_audit_log(p);
  // The first log object is still alive, so a second opening must succeed without waiting for it
  // to be released.
  ASSERT_TRUE(again);
  auto c = append_audit_entry(*again, "report.write", "/x/report.html");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->seq, 3u);
  EXPECT_EQ(c->prev, b->hash);
}

// Each case builds a whole file from the four good lines. The sequence number in a broken verdict
// is the one expected at that position, not the one found there: without L[1], the second line
// holds entry 3, and the verdict is 2 with "sequence number is 3".
TEST(AuditLog, TamperTable) {
  TempDir dir;
  const std::string good = make_log(dir / "good.log");
  const auto L = split_lines(good);
  ASSERT_EQ(L.size(), 4u);
  auto entry = [&](size_t i) { return *parse_audit_line(L[i]); };
  const std::string last_hash = entry(3).hash;
  // Changes the first match only. Text that is not found fails the test, since an unchanged line
  // would otherwise pass for a tampered one.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // The cast matters because toupper is undefined for negative char values. Upper-case hex has the
  // same numeric value, so these cases show that hashes are compared as exact text.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  AuditEntry rehashed = entry(1);
  rehashed.detail = "ranges=0 bytes_zeroed=0";
  rehashed.hash = audit_entry_hash(rehashed.seq, rehashed.time_ms, rehashed.action, rehashed.detail, rehashed.prev);

  struct Case {
    std::string name;
    std::string text;
    AuditVerdict want;
    // Set where the wanted reason gives only the start of the parser's message, leaving out an
    // ending such as the column.
    bool reason_is_prefix = false;
  };
  // An empty line ends before its first character, hence column 0; a line of three blanks gives
  // column 3.
  const std::string eof0 = "unreadable entry: EOF while parsing a value at line 1 column 0";
  // The wanted reasons also fix the order of the checks. An inserted copy has both a wrong number
  // and a wrong previous hash, and the number is reported; an upper-case prev also spoils the
  // entry's own hash, and the link is reported. So a line is parsed, then its number, its link and
  // its contents are compared. The hash covers field values and not the line's text, which is why
  // extra keys, blanks, CRLF and the array form stay valid.
  const std::vector<Case> cases = {
      {"untouched", good, AuditVerdict::make_valid(4, last_hash)},
      {"edited detail", join_lines({L[0], replace(L[1], "ranges=1", "ranges=0"), L[2], L[3]}),
       AuditVerdict::make_broken(2, "entry contents do not match their hash")},
      {"edited and rehashed", join_lines({L[0], format_audit_line(rehashed), L[2], L[3]}),
       AuditVerdict::make_broken(3, "previous-entry hash does not match")},
      {"deleted line", join_lines({L[0], L[2], L[3]}), AuditVerdict::make_broken(2, "sequence number is 3")},
      {"deleted first line", join_lines({L[1], L[2], L[3]}), AuditVerdict::make_broken(1, "sequence number is 2")},
      {"inserted copy", join_lines({L[0], L[1], L[1], L[2], L[3]}),
       AuditVerdict::make_broken(3, "sequence number is 2")},
      {"moved line", join_lines({L[0], L[3], L[1], L[2]}), AuditVerdict::make_broken(2, "sequence number is 4")},
      {"blank line", join_lines({L[0], L[1], "", L[2], L[3]}), AuditVerdict::make_broken(3, eof0)},
      {"extra line feed at the end", good + "\n", AuditVerdict::make_broken(5, eof0)},
      {"white space only line", join_lines({L[0], "   "}),
       AuditVerdict::make_broken(2, "unreadable entry: EOF while parsing a value at line 1 column 3")},
      {"upper-case hash", join_lines({L[0], L[1], replace(L[2], entry(2).hash, upper(entry(2).hash)), L[3]}),
       AuditVerdict::make_broken(3, "entry contents do not match their hash")},
      {"upper-case prev", join_lines({L[0], L[1], replace(L[2], entry(2).prev, upper(entry(2).prev)), L[3]}),
       AuditVerdict::make_broken(3, "previous-entry hash does not match")},
      {"CRLF line endings", L[0] + "\r\n" + L[1] + "\r\n" + L[2] + "\r\n" + L[3] + "\r\n",
       AuditVerdict::make_valid(4, last_hash)},
      {"extra key", join_lines({L[0], replace(L[1], "{", "{\"note\":[1,{\"x\":null}],"), L[2], L[3]}),
       AuditVerdict::make_valid(4, last_hash)},
      {"keys reordered, blanks around", join_lines({L[0], "  " + format_audit_line(entry(1)).insert(1, "\"z\":0,") + "\t", L[2], L[3]}),
       AuditVerdict::make_valid(4, last_hash)},
      {"array form",
       join_lines({"[1," + std::to_string(entry(0).time_ms) + ",\"" + entry(0).action + "\",\"" + entry(0).detail +
                       "\",\"" + entry(0).prev + "\",\"" + entry(0).hash + "\"]",
                   L[1], L[2], L[3]}),
       AuditVerdict::make_valid(4, last_hash)},
      {"last line feed missing", good.substr(0, good.size() - 1), AuditVerdict::make_valid(4, last_hash)},
      {"cut after a whole line", join_lines({L[0], L[1], L[2]}), AuditVerdict::make_valid(3, entry(2).hash)},
      {"torn last line", join_lines({L[0], L[1], L[2]}) + L[3].substr(0, 40),
       AuditVerdict::make_broken(4, "unreadable entry: EOF while parsing"), true},
      {"duplicate key", join_lines({L[0], replace(L[1], "{", "{\"seq\":2,")}),
       AuditVerdict::make_broken(2, "unreadable entry: duplicate field `seq` at line 1 column "), true},
      {"missing key", join_lines({L[0], replace(L[1], "\"action\":\"acquire.step\",", "")}),
       AuditVerdict::make_broken(2, "unreadable entry: missing field `action` at line 1 column "), true},
      {"seq as text", join_lines({replace(L[0], "\"seq\":1", "\"seq\":\"1\"")}),
       AuditVerdict::make_broken(1, "unreadable entry: invalid type: string \"1\", expected u64 at line 1 column "), true},
      {"trailing characters", join_lines({L[0] + "x"}),
       AuditVerdict::make_broken(1, "unreadable entry: trailing characters at line 1 column "), true},
      {"not an object", join_lines({"42"}),
       AuditVerdict::make_broken(1, "unreadable entry: invalid type: integer `42`, expected struct AuditEntry at line 1 column 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir / "t.log";
    write_file(p, c.text);
    const AuditVerdict v = verdict_of(p);
    if (c.reason_is_prefix) {
      EXPECT_EQ(v.valid, c.want.valid);
      EXPECT_EQ(v.seq, c.want.seq);
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means the reason begins with the wanted text.
      EXPECT_EQ(v.reason.rfind(c.want.reason, 0), 0u) << v.reason;
    } else {
      EXPECT_EQ(v, c.want) << v.debug();
    }
    // The entries and the verdict agree, and a broken log refuses appends
    // without being touched.
    auto check = verify_audit_log(p);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->broken.has_value(), !v.valid);
    if (v.valid) {
      // The verdict carries a count, the fuller check the entries themselves. For a broken log the
      // list is empty even when good lines come before the break.
      EXPECT_EQ(check->entries.size(), v.entries);
    } else {
      EXPECT_TRUE(check->entries.empty());
      auto log = open_audit_log(p);
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error().kind, IoKind::InvalidData);
      EXPECT_EQ(log.error().text(), "audit log is broken: " + v.debug());
      EXPECT_EQ(text_of(p), c.text);
    }
  }
}

TEST(AuditLog, BrokenRefusalNamesTheVerdict) {
  const auto v = AuditVerdict::make_broken(7, "previous-entry hash does not match");
  EXPECT_EQ(v.debug(), "Broken { seq: 7, reason: \"previous-entry hash does not match\" }");
  EXPECT_EQ(AuditVerdict::make_broken(1, "a\"b\\c\td\n\x01\xc2\x85").debug(),
            "Broken { seq: 1, reason: \"a\\\"b\\\\c\\td\\n\\u{1}\\u{85}\" }");
  EXPECT_EQ(v.to_json(), "{\"status\":\"broken\",\"seq\":7,\"reason\":\"previous-entry hash does not match\"}");
  EXPECT_EQ(AuditVerdict::make_valid(0, kAuditGenesisHash).to_json(),
            "{\"status\":\"valid\",\"entries\":0,\"last_hash\":\"" + kAuditGenesisHash + "\"}");
}

// These inputs give an error instead of a verdict, because a log that cannot be read as text says
// nothing about its chain. A break found on an earlier line still gives a verdict.
TEST(AuditLog, InvalidUtf8AndOddPathsAreIoErrors) {
  TempDir dir;
  const std::string good = make_log(dir / "good.log");
  const auto L = split_lines(good);

  // A bad byte on line 3: no verdict, and no append.
  write_file(dir / "bad.log", join_lines({L[0], L[1], "{\"x\":\"\xff\"}", L[3]}));
  auto v = audit_log_verdict(dir / "bad.log");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(verify_audit_log(dir / "bad.log"));
  EXPECT_FALSE(open_audit_log(dir / "bad.log"));
  // A break before the bad byte is what is found first.
  write_file(dir / "both.log", join_lines({L[0], L[2], "\xff"}));
  EXPECT_EQ(verdict_of(dir / "both.log"), AuditVerdict::make_broken(2, "sequence number is 3"));

  // A folder, and a FIFO (which must not block the check).
  std::filesystem::create_directory(dir / "folder");
  auto f = audit_log_verdict(dir / "folder");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "Is a directory (os error 21)");
  EXPECT_FALSE(open_audit_log(dir / "folder"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Nothing has the writing end open, so a plain blocking open for reading would hang the test
  // here.
  EXPECT_FALSE(audit_log_verdict(dir / "fifo"));
  EXPECT_FALSE(open_audit_log(dir / "fifo"));

  // An endless line is refused, not read into memory.
  write_file(dir / "long.log", std::string(kMaxAuditLineBytes + 10, 'x'));
  // The line is ten bytes over the limit and has no line feed. It counts as a broken first entry,
  // not as an I/O error.
  const AuditVerdict lv = verdict_of(dir / "long.log");
  EXPECT_FALSE(lv.valid);
  EXPECT_EQ(lv.seq, 1u);
}

// Each bad byte becomes its own U+FFFD, three bytes in UTF-8. The hash must be taken over the
// replaced text, since that is what a later check reads from the file.
TEST(AuditLog, TextsThatAreNotUtf8AreStoredReplacedAndStillChain) {
  TempDir dir;
  auto log = open_audit_log(dir / "audit.log");
  ASSERT_TRUE(log);
  auto e = append_audit_entry(*log, "manifest.write", "/cases/a\xff\xfe.img");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->detail, "/cases/a\xef\xbf\xbd\xef\xbf\xbd.img");
  EXPECT_EQ(verdict_of(dir / "audit.log"), AuditVerdict::make_valid(1, e->hash));
}

TEST(AuditLog, AppendCompletesALastLineWithoutLineFeed) {
  TempDir dir;
  const auto p = dir / "audit.log";
  const std::string good = make_log(p);
  // Drops only the final line feed, so the fourth entry is still complete and valid.
  write_file(p, good.substr(0, good.size() - 1));
  auto log = open_audit_log(p);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->last_seq(), 4u);
  auto e = append_audit_entry(*log, "report.write", "r");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, 5u);
  // The append has to supply the missing line feed before its own line; otherwise two entries
  // would share one line and break the chain.
  EXPECT_EQ(text_of(p), good + format_audit_line(*e) + "\n");
  EXPECT_EQ(verdict_of(p), AuditVerdict::make_valid(5, e->hash));
}

// Both logs are opened while the file is empty, so what each remembers goes stale once the other
// writes. An append must therefore pick up the entries added since, or two entries would claim the
// same number.
TEST(AuditLog, TwoOpenLogsOfOneFileTakeTurnsInTheChain) {
  TempDir dir;
  const auto p = dir / "audit.log";
  auto a = open_audit_log(p);
  auto b = open_audit_log(p);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(append_audit_entry(*a, "x.a", "1"));
  auto eb = append_audit_entry(*b, "x.b", "2");
  ASSERT_TRUE(eb);
  EXPECT_EQ(eb->seq, 2u);
  auto ea = append_audit_entry(*a, "x.a", "3");
  ASSERT_TRUE(ea);
  EXPECT_EQ(ea->seq, 3u);
  EXPECT_EQ(ea->prev, eb->hash);
  EXPECT_EQ(verdict_of(p), AuditVerdict::make_valid(3, ea->hash));

  // A line that another writer left broken stops the next append.
  write_file(p, text_of(p) + "garbage\n");
  // The append checks the lines it has not seen yet and fails with the same wording as a refused
  // opening.
  auto bad = append_audit_entry(*a, "x.a", "4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "audit log is broken: Broken { seq: 4, reason: \"unreadable entry: expected value at line 1 column 1\" }");
}

// Seven writers, three processes and four threads, add 15 entries each through logs of their own.
// If two appends ever built on the same previous entry, a number would repeat and the final check
// would report a break.
TEST(AuditLog, InterleavedThreadsAndProcessesLeaveOneValidChain) {
  TempDir dir;
  const auto p = dir / "audit.log";
  constexpr int kProcs = 3, kThreads = 4, kEach = 15;

  // Child processes first (no threads exist yet in this process).
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto log = open_audit_log(p);
      // _exit runs no destructors or exit handlers, so a child does not clean up the folder the
      // others are using. The exit code tells the parent which step failed.
      if (!log) ::_exit(2);
      for (int i = 0; i < kEach; ++i) {
        if (!append_audit_entry(*log, "test.proc", "p=" + std::to_string(k) + " i=" + std::to_string(i))) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; the rest can be references
    // since all threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      auto log = open_audit_log(p);
      if (!log) {
        ++failures;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        if (!append_audit_entry(*log, "test.thread", "t=" + std::to_string(t) + " i=" + std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(failures.load(), 0);
  auto check = verify_audit_log(p);
  ASSERT_TRUE(check);
  ASSERT_FALSE(check->broken) << check->broken->reason;
  // (3 + 4) * 15 = 105 entries, so no append was lost or written twice.
  EXPECT_EQ(check->entries.size(), static_cast<size_t>((kProcs + kThreads) * kEach));
}

TEST(AuditLog, FailedAppendLeavesTheLogAsItWas) {
  TempDir dir;
  const auto p = dir / "audit.log";
  const std::string good = make_log(p);
  // In a child process, cap the file size so the append's write is cut short
  // (EFBIG after a partial write, as on a full disk).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit applies to this child alone, which leaves the parent free to append later. Ignoring
  // SIGXFSZ makes the write return an error instead of killing the process.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto log = open_audit_log(p);
    if (!log) ::_exit(2);
    // Leaves room for 20 bytes, while an entry's hash alone takes 64 characters, so the write
    // starts but cannot finish. It is set after the log is opened.
    rlimit lim{good.size() + 20, good.size() + 20};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    auto e = append_audit_entry(*log, "acquire.done", "sha256=00 verified=true");
    if (e) ::_exit(4);
    // The failed entry must not count in memory either, or the next append would skip a number.
    if (log->last_seq() != 4) ::_exit(5);
    ::_exit(e.error().text().find("os error 27") != std::string::npos ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The part that did get written must be gone again; a torn last line would make the log refuse
  // every later append.
  EXPECT_EQ(text_of(p), good);
  auto log = open_audit_log(p);
  ASSERT_TRUE(log);
  EXPECT_TRUE(append_audit_entry(*log, "acquire.done", "sha256=00 verified=true"));
}

TEST(AuditClock, TimesBefore1970AreZero) {
  EXPECT_EQ(unix_ms_from(-1, 999'999'999), 0u);
  EXPECT_EQ(unix_ms_from(0, 0), 0u);
  // Nanoseconds are cut to whole milliseconds, not rounded: 1 * 1000 + 999 = 1999.
  EXPECT_EQ(unix_ms_from(1, 999'999'999), 1999u);
  EXPECT_EQ(unix_ms_from(1'700'000'000, 123'456'789), 1'700'000'000'123u);
}

}  // namespace
}  // namespace kd::forensics

namespace kd::forensics {
namespace {

// The check names the last acquisition that started and never ended (the
// chain stays valid); an ended one, or none, gives nothing.
TEST(AuditLog, TheCheckNamesAnUnfinishedLastAcquisition) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    // The number of the start entry and the image path taken from its detail.
    std::optional<UnfinishedAcquisition> want;
  };
  // The image path contains a blank, so it must be read to the end of the detail and not just to
  // the next blank.
  const std::string start = "case=7 source=/dev/x (offset 0, length 9) length=9 image=/c/7/7 1.img";
  // Done, failed and cancelled each end an acquisition; a verify or report entry does not. In the
  // last case the first start is closed by entry 2, so the one named is entry 3.
  const std::vector<Case> cases = {
      {"none", {{"report.write", "/c/7/report.html"}}, std::nullopt},
      {"started only", {{"acquire.start", start}}, UnfinishedAcquisition{1, "/c/7/7 1.img"}},
      {"started, verified, no end", {{"acquire.start", start}, {"acquire.verify", "sha256=a length=9 result=match"}},
       UnfinishedAcquisition{1, "/c/7/7 1.img"}},
      {"done", {{"acquire.start", start}, {"acquire.done", "sha256=a verified=true"}}, std::nullopt},
      {"failed", {{"acquire.start", start}, {"acquire.failed", "reason=x image=none"}}, std::nullopt},
      {"cancelled", {{"acquire.start", start}, {"acquire.cancelled", "image=y"}}, std::nullopt},
      {"an ended one, then one cut short",
       {{"acquire.start", start}, {"acquire.done", "sha256=a verified=true"}, {"acquire.start", start}, {"report.write", "r"}},
       UnfinishedAcquisition{3, "/c/7/7 1.img"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kd::testing::TempDir dir;
    auto log = open_audit_log(dir / "audit.log");
    ASSERT_TRUE(log);
    for (const auto& [a, d] : c.entries) ASSERT_TRUE(append_audit_entry(*log, a, d));
    auto v = audit_log_verdict(dir / "audit.log");
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->valid);
    EXPECT_EQ(v->entries, c.entries.size());
    EXPECT_EQ(v->unfinished, c.want);
    const std::string json = v->to_json();
    // The key is left out of the JSON altogether when nothing is unfinished, not written as null.
    EXPECT_EQ(json.find("\"unfinished\":") != std::string::npos, c.want.has_value()) << json;
    if (c.want) {
      EXPECT_NE(json.find("\"unfinished\":{\"seq\":" + std::to_string(c.want->seq) + ",\"image\":\"/c/7/7 1.img\"}"),
                std::string::npos)
          << json;
    }
  }
}

}  // namespace
}  // namespace kd::forensics
