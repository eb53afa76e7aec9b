// Saves on a file system that really goes read-only between them: threads
// saving at once lose nothing, a reader never sees a half-written file, and
// the file system is read-only again after the last writer.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "config/banks.h"
#include "config/filters.h"
#include "config/persist.h"
#include "config/tunemem.h"
#include "private_mount.h"
#include "sandbox_fixture.h"

namespace {
std::string saveText(int thread, int seq) {
  // Large enough that a save is written in several pieces.
  std::string body(16384 + 37 * seq % 4096, static_cast<char>('a' + thread));
  return "save " + std::to_string(thread) + " " + std::to_string(seq) + " " + std::to_string(body.size()) + "\n" +
         body + "\nend\n";
}

// A file as a save writes it: complete, with the length its head announces.
bool whole(const std::string& f) {
  size_t sp = f.find(' ', f.find(' ', 5) + 1);
  size_t nl = f.find('\n');
  if (f.rfind("save ", 0) != 0 || sp == std::string::npos || nl == std::string::npos) return false;
  return f.size() == nl + 1 + std::stoul(f.substr(sp + 1, nl - sp - 1)) + 5 &&
         f.compare(f.size() - 5, 5, "\nend\n") == 0;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST(SavesTest, ConcurrentSavesOnAReadOnlyFileSystemLoseNothing) {
  Sandbox sb;
  LogCapture log;
  PrivateSetMount mnt(sb.root());
  if (!mnt.ok()) GTEST_SKIP() << mnt.why();

  // Four savers, two to each file (as the link, monitor and key threads save
  // the tune and settings files), 1000 saves in all, and a reader.
  constexpr int kThreads = 4, kSaves = 250;
  std::atomic<int> failed{0}, torn{0}, reads{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (const char* f : {"/opt/set/atu_ant1.txt", "/opt/set/setup.txt"}) {
        if (!sb.exists(f)) continue;
        if (!whole(sb.readFile(f))) torn++;
        reads++;
      }
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; t++)
    savers.emplace_back([&, t] {
      const char* file = t % 2 ? "/opt/set/atu_ant1.txt" : "/opt/set/setup.txt";
      for (int i = 0; i < kSaves; i++)
        if (!saveSetFile(file, saveText(t, i))) failed++;
    });
  for (auto& s : savers) s.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
  for (auto& [lvl, text] : log.lines()) EXPECT_NE(lvl, LogLevel::Err) << text;
  // The last save of each file is what stands, and nothing else is left.
  EXPECT_TRUE(whole(sb.readFile("/opt/set/setup.txt")));
  EXPECT_TRUE(whole(sb.readFile("/opt/set/atu_ant1.txt")));
  auto left = names(sb.path("/opt/set"));
  EXPECT_EQ(left.size(), 2u) << (left.empty() ? "" : left[0]);
  EXPECT_FALSE(mnt.writable());
}

// Several threads store tune entries and save the tune memory at once, 1000
// saves in all, in rounds: after each round the file holds every entry
// stored so far, because each save builds its text under the file's lock and
// renames before the next one builds.
TEST(SavesTest, ConcurrentSavesOfOneFileKeepTheLastContent) {
  Sandbox sb;
  LogCapture log;
  TestWorks w;
  PrivateSetMount mnt(sb.root());  // read-only between saves, when it can be had
  constexpr int kThreads = 8, kSaves = 125;
  std::atomic<int> failed{0}, stale{0}, rounds{0};
  auto check = [&]() noexcept {
    const std::string text = sb.readFile("/opt/set/atu_ant1.txt");
    if (std::count(text.begin(), text.end(), '\n') != (rounds.load() + 1) * kThreads) stale++;
    rounds++;
  };
  std::barrier start(kThreads);
  std::barrier saved(kThreads, check);
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; t++)
    savers.emplace_back([&, t] {
      for (int i = 0; i < kSaves; i++) {
        start.arrive_and_wait();
        TuneEntry e;
        e.valid = 1;
        e.mode = 1;
        e.L = static_cast<int16_t>(t);
        e.C = static_cast<int16_t>(i);
        SaveTuneValsuTabRam(e, t * kSaves + i, 0, w.w);
        if (!SaveTabAtu(w.w, 0, 0)) failed++;
        saved.arrive_and_wait();
      }
    });
  for (auto& s : savers) s.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(rounds.load(), kSaves);
  EXPECT_EQ(stale.load(), 0) << "rounds whose last save published an older table";
  const std::string text = sb.readFile("/opt/set/atu_ant1.txt");
  for (int t = 0; t < kThreads; t++) EXPECT_NE(text.find(" 1 1 " + std::to_string(t) + " 124\n"), std::string::npos);
  if (mnt.ok()) {
    EXPECT_FALSE(mnt.writable());
  }
  EXPECT_EQ(names(sb.path("/opt/set")).size(), 1u);
}

// What a power cut during a save left (name.txt.tmp.XXXXXX) goes at start-up;
// nothing else in /opt/set does, and the file system is read-only again.
TEST(SavesTest, LeftoversOfInterruptedSavesAreRemovedAndNothingElse) {
  Sandbox sb;
  LogCapture log;
  PrivateSetMount mnt(sb.root());
  auto put = [&](const char* name) {
    if (mnt.ok()) {
      ASSERT_TRUE(remountSetRw());
    }
    sb.writeFile(std::string("/opt/set/") + name, "x\n");
    if (mnt.ok()) {
      ASSERT_TRUE(remountSetRo());
    }
  };
  const char* ours[] = {"setup.txt.tmp.AbC123", "atu_ant1_b2.txt.tmp.x9Y8z7"};
  const char* others[] = {"setup.txt",     "notes.tmp.abcdef",      "setup.txt.tmp.ab", "setup.txt.tmp.abc-12",
                          "setup.txt.tmp", "setup.txt.tmp.ABCDEFG", ".txt.tmp.ABCDEF"};
  for (const char* n : ours) put(n);
  for (const char* n : others) put(n);
  EXPECT_EQ(removeLeftoverSaves(), 2);
  for (const char* n : ours) EXPECT_FALSE(sb.exists(std::string("/opt/set/") + n)) << n;
  for (const char* n : others) EXPECT_TRUE(sb.exists(std::string("/opt/set/") + n)) << n;
  if (mnt.ok()) {
    EXPECT_FALSE(mnt.writable());
  }
  // Nothing left: no remount at all.
  setProfileCommand(Cmd::RemountSetRw, "exit 1");
  EXPECT_EQ(removeLeftoverSaves(), 0);
  for (auto& [lvl, text] : log.lines()) EXPECT_NE(lvl, LogLevel::Err) << text;
}

// A failed write is reported and still ends the read-write section; a failed
// read-write remount writes nothing.
TEST(SavesTest, FailuresAreReportedAndLeaveTheFileSystemReadOnly) {
  Sandbox sb;
  LogCapture log;
  PrivateSetMount mnt(sb.root());
  if (!mnt.ok()) GTEST_SKIP() << mnt.why();
  ASSERT_TRUE(saveSetFile("/opt/set/setup.txt", "one\n"));
  EXPECT_FALSE(saveSetFile("/opt/set/no/such/dir.txt", "two\n"));
  EXPECT_TRUE(log.contains(LogLevel::Err, "can't write /opt/set/no/such/dir.txt error 2 (No such file or directory)"));
  EXPECT_FALSE(mnt.writable());
  const std::string rw = commandText(Cmd::RemountSetRw);
  setProfileCommand(Cmd::RemountSetRw, "exit 1");
  EXPECT_FALSE(saveSetFile("/opt/set/setup.txt", "three\n"));
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt"), "one\n");
  // The section count is back at zero: the next save remounts again.
  setProfileCommand(Cmd::RemountSetRw, rw);
  EXPECT_TRUE(saveSetFile("/opt/set/setup.txt", "four\n"));
  EXPECT_EQ(sb.readFile("/opt/set/setup.txt"), "four\n");
  EXPECT_FALSE(mnt.writable());
}
}  // namespace

namespace {
// The table savers also put the read-write remount failure on standard error.
TEST(SavesTest, TableSaversReportARefusedRemountOnStandardError) {
  Sandbox sb;
  TestWorks w;
  struct Saver {
    const char* name;
    bool (*save)(Works*);
  } savers[] = {
      {"filters", [](Works* x) { return SaveTabFiltri(x); }},
      {"bank", [](Works* x) { return SaveTabConfig(x, 0); }},
      {"tune", [](Works* x) { return SaveTabAtu(x, 0, 0); }},
  };
  setProfileCommand(Cmd::RemountSetRw, "exit 3");
  for (const Saver& s : savers) {
    LogCapture log;
    EXPECT_FALSE(s.save(w.w)) << s.name;
    bool err = false, diagLine = false;
    for (auto& [lvl, text] : log.lines()) {
      if (text.rfind("can't mount rw /opt/set/ error ", 0) != 0) continue;
      err = err || lvl == LogLevel::Err;
      diagLine = diagLine || lvl == LogLevel::Diag;
    }
    EXPECT_TRUE(err) << s.name;
    EXPECT_TRUE(diagLine) << s.name;
  }
}
}  // namespace
