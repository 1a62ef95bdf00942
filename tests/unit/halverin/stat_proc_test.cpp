// SPDX-License-Identifier: Apache-2.0
// The /proc parsers on fixture text (every buffer sized exactly to its text,
// so a read past its end shows under the sanitizers), and the samplers on the
// live system checked against an independent reading in the same test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "com_quendo_health_stat_JniCpuStat.h"
#include "com_quendo_health_stat_JniNetStat.h"
#include "com_quendo_health_stat_JniVmStat.h"
#include "com_quendo_server_util_JniQuendoSystemImpl.h"
#include "jvm.h"
#include "stat.h"

using halverin_test::env;
using halverin_test::take_exception;

namespace {

// Reads until the end instead of asking for a size, which suits /proc files, whose reported size
// is 0. A file that cannot be opened gives an empty string and no error, so a missing fixture
// shows up as failed comparisons.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// HALVERIN_FIXTURES must be set before the tests run, because a std::string cannot be built from
// the null pointer getenv returns for an unset variable.
std::string fixture(const char* name) { return slurp(std::string(getenv("HALVERIN_FIXTURES")) + "/stat/" + name); }

using Row = std::vector<jlong>;

// Row 0 holds the total "cpu" line and row n + 1 holds CPU n. In each row slot 0 is the sum of the
// slots after it.
struct CpuResult {
  std::vector<Row> rows;
  jlong cswitch;
};

CpuResult parse_cpu(const std::string& text, int max) {
  std::vector<char> exact(text.begin(), text.end());
  // The -7 filler cannot come from any fixture, so a slot the parser forgets to write fails the
  // comparison, even where 0 is expected. The buffer has max + 1 rows because the total line comes
  // on top of the CPUs.
  std::vector<jlong> rows((size_t)(max + 1) * STAT_CPU_SLOTS, -7);
  CpuResult r;
  // cswitch has no value before this call, so the parser must store 0 itself when the text has no
  // usable ctxt line.
  stat_parse_cpu(exact.data(), exact.size(), max, rows.data(), &r.cswitch);
  // Cuts the flat buffer into rows: with 12 slots, row 2 is made of elements 24 to 35.
  for (int i = 0; i <= max; i++) r.rows.emplace_back(rows.begin() + i * STAT_CPU_SLOTS, rows.begin() + (i + 1) * STAT_CPU_SLOTS);
  return r;
}

Row zeros() { return Row(STAT_CPU_SLOTS, 0); }

// A descriptor reading `text`, from a file already unlinked.
int fd_with(const std::string& text) {
  // An array and not a string literal, since mkstemp writes the chosen name over the X characters.
  char path[] = "/tmp/halverin-stat-XXXXXX";
  int fd = mkstemp(path);
  // The open descriptor keeps the file alive, so closing it is all the cleanup a caller owes.
  unlink(path);
  if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) return -1;
  // The write left the offset at the end of the file; without the rewind the reader would see
  // empty input.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The stream only borrows the descriptor, which is closed here once the parser is done. As in
// parse_cpu, the -7 filler exposes a state that was never written.
std::vector<jlong> parse_net(const std::string& text) {
  tarsk_stream_t s;
  int fd = fd_with(text);
  stream_init(&s, fd);
  std::vector<jlong> counts(STAT_TCP_STATES, -7);
  stat_parse_net(&s, counts.data());
  close(fd);
  return counts;
}

// The state counts of a /proc/net/tcp text, read another way.
std::vector<jlong> count_states_independently(const std::string& text) {
  // Starts at 0 and not at the filler, since this side only increments.
  std::vector<jlong> counts(STAT_TCP_STATES, 0);
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    // A line with fewer than four fields has no state and is skipped.
    if (!(fields >> sl >> local >> remote >> state)) continue;
    // The state is hexadecimal, so "0A" counts under index 10. std::stoul throws on text that is
    // not a number, so this helper suits only well-formed tables: the generated one and the live
    // one.
    unsigned long s = std::stoul(state, nullptr, 16);
    if (s < STAT_TCP_STATES) counts[s]++;
  }
  return counts;
}

// Builds a full row of counts from the states that matter: {{1, 3}, {6, 1}} gives 3 at index 1, 1
// at index 6 and 0 elsewhere.
std::vector<jlong> states(std::initializer_list<std::pair<int, jlong>> set) {
  std::vector<jlong> v(STAT_TCP_STATES, 0);
  for (auto& [s, n] : set) v[(size_t)s] = n;
  return v;
}

}  // namespace

TEST(StatCpu, RowsAndContextSwitchesFromStatText) {
  std::string four = fixture("stat_four_cpus.txt");
  // Slot 0 is the sum of the others: 400 + 10 + 200 + 8000 + 40 + 0 + 8 = 8658. Each value is also
  // the sum over the four CPU rows, for example 10 = 1 + 2 + 3 + 4 in slot 2.
  Row all = {8658, 400, 10, 200, 8000, 40, 0, 8, 0, 0, 0, 0};
  // The rows differ only in slot 2 and in the sum, 100 + 50 + 2000 + 10 + 2 = 2162 plus nice. That
  // is enough to show a CPU stored in another CPU's row.
  auto cpu = [](jlong nice) { return Row{2162 + nice, 100, nice, 50, 2000, 10, 0, 2, 0, 0, 0, 0}; };
  // The malformed cases guard the row index: a CPU number too large for an integer must be
  // dropped, not wrapped round to a valid row. In the same text "cpu1 3" must still land in row 2,
  // leaving rows 0 and 1 at zero.
  struct Case {
    const char* name;
    std::string text;
    // Number of CPU rows after the total row: 2 keeps cpu0 and cpu1, and 0 keeps the total alone.
    int max;
    std::vector<Row> rows;
    jlong cswitch;
  } cases[] = {
      {"four CPUs, ten numbers a line: slot 11 stays 0", four, 4, {all, cpu(1), cpu(2), cpu(3), cpu(4)}, 987654},
      {"max 2 ignores CPUs 2 and 3", four, 2, {all, cpu(1), cpu(2)}, 987654},
      {"max above the CPU count leaves the extra rows 0", four, 5, {all, cpu(1), cpu(2), cpu(3), cpu(4), zeros()}, 987654},
      {"twelve numbers: eleven kept and summed", "cpu  1 2 3 4 5 6 7 8 9 10 11 12\n", 0,
       {{66, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, 0},
      {"an old kernel's four numbers", "cpu  1 2 3 4\ncpu0 1 2 3 4\n", 1, {{10, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0}, {10, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0}}, 0},
      {"malformed names are skipped", "cpux 5 5\ncpu0x 7\ncpu99999999999999999999999 1\ncpu1 3\n", 2,
       {zeros(), zeros(), {3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, 0},
      {"counters stop at the first non-number", "cpu  4 x 5\n", 0, {{4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, 0},
      {"ctxt without a space is 0", "ctxt5\n", 0, {zeros()}, 0},
      {"ctxt without a number is 0", "ctxt \n", 0, {zeros()}, 0},
      {"a later ctxt line wins", "ctxt 5\nctxt 7\n", 0, {zeros()}, 7},
      {"text cut inside a number", "cpu  12", 0, {{12, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, 0},
      {"text cut inside a name", "ctxt 3\ncp", 0, {zeros()}, 3},
      {"text cut after ctxt", "ctx", 0, {zeros()}, 0},
      {"empty text", "", 0, {zeros()}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuResult r = parse_cpu(c.text, c.max);
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_EQ(r.cswitch, c.cswitch);
  }
}

// The count is the highest CPU number plus one, not the number of lines: cpu0, cpu7 and cpu3 give
// 8. Rows are indexed by CPU number, so a smaller count would leave no row for cpu7. When a long
// line is read in pieces, a piece that happens to start with "cpu12" must not count either, hence
// 2 and not 13 in that case.
TEST(StatCpu, CpuCountTakesNumberedLinesOnly) {
  struct Case {
    const char* name;
    std::string text;
    int count;
  } cases[] = {
      {"four CPUs", fixture("stat_four_cpus.txt"), 4},
      {"only the total line", "cpu  1 2 3\n", 0},
      {"the largest number counts, gaps included", "cpu0 1\ncpu7 1\ncpu3 1\n", 8},
      {"a name not at the start of a line", "cpu0 1\nx cpu9 1\n", 1},
      {"the continuation of a long line", std::string(127, 'x') + "cpu12 1\ncpu1 1\n", 2},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> exact(c.text.begin(), c.text.end());
    exact.push_back(0);  // fmemopen needs a buffer, even for an empty text
    // The size leaves out the added zero byte, except for the empty text, where that single byte
    // is the whole input and must still count as no CPUs.
    FILE* f = fmemopen(exact.data(), c.text.size() > 0 ? c.text.size() : 1, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(stat_cpu_count(f), c.count);
    fclose(f);
  }
}

// /proc/stat of a machine with many CPUs and interrupt lines: far longer
// than one stack buffer, with the ctxt number placed across its end.
TEST(StatCpu, WholeStatFileIsRead) {
  const int cpus = 500;
  auto cpu_line = [](const std::string& name, int k) {
    return name + " " + std::to_string(k) + " 1 2 3 4 5 6 7 8 9\n";
  };
  std::string text = cpu_line("cpu ", 9);
  for (int k = 0; k < cpus; k++) text += cpu_line("cpu" + std::to_string(k), k);
  text += "intr 1";
  while (text.size() < 3 * STAT_TEXT_STACK - 8) text += " 0";
  // "ctxt 123456789" begins 4 bytes before the end of the third stack's worth.
  text.resize(3 * STAT_TEXT_STACK - 8, '0');
  text += "\nctxt 123456789\nbtime 1\nprocesses 2\n";
  ASSERT_EQ(text.compare(3 * STAT_TEXT_STACK - 7, 5, "ctxt "), 0);
  int fd = fd_with(text);
  ASSERT_GE(fd, 0);
  {
    stat_text_t read_back;
    ASSERT_TRUE(stat_read_whole(fd, &read_back));
    ASSERT_EQ(std::string(read_back.data, read_back.len), text);
    // The holder rereads from the start, as each sample does.
    ASSERT_TRUE(stat_read_whole(fd, &read_back));
    ASSERT_EQ(read_back.len, text.size());
    CpuResult r = parse_cpu(std::string(read_back.data, read_back.len), STAT_MAX_CPU);
    EXPECT_EQ(r.cswitch, 123456789);
    EXPECT_EQ(r.rows[0], (Row{54, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
    EXPECT_EQ(r.rows[cpus], (Row{45 + cpus - 1, cpus - 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0})) << "the last CPU row";
  }
  close(fd);

  stat_text_t small;
  int small_fd = fd_with("5 3\n");
  ASSERT_TRUE(stat_read_whole(small_fd, &small));
  EXPECT_EQ(std::string(small.data, small.len), "5 3\n");
  EXPECT_EQ(small.data, small.stack) << "short text needs no heap block";
  close(small_fd);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(stat_read_whole(pipe_fds[0], &small)) << "a descriptor that cannot seek";
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_FALSE(stat_read_whole(-1, &small));
}

TEST(StatNet, StateCountsFromTcpText) {
  std::string header = fixture("tcp_header_only.txt");
  std::string many = header;
  // Every third line gets state 0A and the others 01, so 300 lines give 100 in state 10 and 200 in
  // state 1. At roughly 120 bytes a line the text comes to about 36 KB, and many lines straddle
  // two reads.
  for (int i = 0; i < 300; i++) {
    char line[200];
    snprintf(line, sizeof(line),
             "%4d: 0100007F:%04X 0100007F:%04X %02X 00000000:00000000 00:00000000 00000000  1000  0 %d 1 "
             "0000000000000000 20 4 30 10 -1\n",
             i, 1000 + i, 2000 + i, i % 3 == 0 ? 0x0A : 0x01, 5000 + i);
    many += line;
  }
  // In the last case the newline comes straight after the state. The parser must take it as the
  // end of that line: skipping one more line would lose the entry in state 0A.
  struct Case {
    const char* name;
    std::string text;
    std::vector<jlong> counts;
  } cases[] = {
      {"only the header line", header, states({})},
      {"empty", "", states({})},
      {"mixed, malformed and cut lines", fixture("tcp_mixed.txt"), states({{1, 3}, {6, 1}, {8, 1}, {10, 2}, {12, 1}})},
      {"IPv6 table, whose addresses are four times as long", fixture("tcp6_mixed.txt"),
       states({{1, 2}, {6, 1}, {8, 1}, {10, 1}})},
      {"lines across many reads of the buffer", many, states({{1, 200}, {10, 100}})},
      {"a line that ends right after its state", header + "0: a b 01\n1: a b 0A x\n", states({{1, 1}, {10, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_net(c.text), c.counts);
  }
  // Checks the generated table against the second counter too, so the expected 200 and 100 do not
  // rest on hand arithmetic alone.
  EXPECT_EQ(parse_net(many), count_states_independently(many));
}

TEST(StatNet, StreamReaderEndsAtItsInput) {
  tarsk_stream_t s;
  // Where char is signed, the byte 0xff is -1, the same value that marks the end of input; the
  // reader must hand it out as 255.
  int fd = fd_with("\xff \n");
  stream_init(&s, fd);
  EXPECT_EQ(stream_read(&s), 0xff) << "a high byte is not the end of input";
  // Puts 0xff back, so the skip below starts on it, passes the space and stops at the newline. The
  // newline stays unread, which the next read confirms.
  stream_unread(&s);
  EXPECT_EQ(stream_skip_to_word(&s), -1) << "the field ends at the newline";
  EXPECT_EQ(stream_read(&s), '\n');
  EXPECT_EQ(stream_read(&s), -1);
  close(fd);
  // Reading from descriptor -1 fails. The caller sees the same -1 as at the end of input, but the
  // negative length still tells the two apart.
  stream_init(&s, -1);
  EXPECT_EQ(stream_read(&s), -1);
  EXPECT_LT(s.length, 0);
  EXPECT_EQ(stream_skip_to_eol(&s), -1);
}

// Only a space leads on to the second field, so "5\n7" gives 5 and 0. A field that is missing or
// not a number becomes 0, and both outputs are written even for empty text.
TEST(StatVm, SizesFromStatmText) {
  struct Case {
    const char* name;
    std::string text;
    jlong pages0, pages1;
  } cases[] = {
      {"first two fields", fixture("statm.txt"), 1000, 250},
      {"leading spaces, one field", "  12", 12, 0},
      {"no space after the first field", "5\n7", 5, 0},
      {"a space and then nothing", "7 ", 7, 0},
      {"no number", "abc 1", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> exact(c.text.begin(), c.text.end());
    jlong out[2] = {-7, -7};
    // The page size is an argument, so the results do not depend on the machine: 1000 pages become
    // 4096000 bytes.
    stat_parse_vm(exact.data(), exact.size(), 4096, out);
    EXPECT_EQ(out[0], c.pages0 * 4096);
    EXPECT_EQ(out[1], c.pages1 * 4096);
  }
}

TEST(StatLoad, LoadAverageIsTheOneMinuteFigure) {
  double before[3], after[3];
  // The system may update the load average between two calls, so the sample is bracketed by two
  // readings. The average can also fall, which is why the bounds use the smaller and the larger of
  // the two.
  ASSERT_EQ(getloadavg(before, 3), 3);
  double got = Java_com_quendo_server_util_JniQuendoSystemImpl_nativeGetLoadAvg(env(), nullptr);
  ASSERT_EQ(getloadavg(after, 3), 3);
  EXPECT_GE(got, std::min(before[0], after[0]));
  EXPECT_LE(got, std::max(before[0], after[0]));
  EXPECT_EQ(Java_com_quendo_server_util_JniQuendoSystemImpl_nativeGetRusage(env(), nullptr), -1.0);
}

#if HALVERIN_PORTABLE_BUILD

TEST(StatLive, SamplersReportNothingWithoutProc) {
  JNIEnv* e = env();
  // A new Java array is all zeros, so a value written by a sampler shows in the loop at the end.
  // With 64 elements it is long enough for the two rows of a one-CPU sample, so its length is no
  // reason for the -1.
  jlongArray buf = e->NewLongArray(64);
  EXPECT_EQ(Java_com_quendo_health_stat_JniCpuStat_nativeJiffiesPerSecond(e, nullptr), 0);
  EXPECT_EQ(Java_com_quendo_health_stat_JniCpuStat_nativeCpuCount(e, nullptr), -1);
  EXPECT_EQ(Java_com_quendo_health_stat_JniCpuStat_nativeCpuSample(e, nullptr, 1, buf, buf), -1);
  EXPECT_FALSE(Java_com_quendo_health_stat_JniNetStat_nativeIsNetActive(e, nullptr));
  EXPECT_EQ(Java_com_quendo_health_stat_JniNetStat_nativeNetSample(e, nullptr, buf), -1);
  EXPECT_EQ(Java_com_quendo_health_stat_JniNetStat_nativeNet6Sample(e, nullptr, buf), -1);
  EXPECT_FALSE(Java_com_quendo_health_stat_JniVmStat_nativeIsVmActive(e, nullptr));
  EXPECT_EQ(Java_com_quendo_health_stat_JniVmStat_nativeVmSample(e, nullptr, buf), -1);
  jlong v[64];
  e->GetLongArrayRegion(buf, 0, 64, v);
  for (jlong x : v) EXPECT_EQ(x, 0) << "no array is touched";
  e->DeleteLocalRef(buf);
}

#else

TEST(StatLive, CpuSampleAgreesWithProcStat) {
  JNIEnv* e = env();
  EXPECT_EQ(Java_com_quendo_health_stat_JniCpuStat_nativeJiffiesPerSecond(e, nullptr), sysconf(_SC_CLK_TCK));
  int count = Java_com_quendo_health_stat_JniCpuStat_nativeCpuCount(e, nullptr);
  int independent = 0;
  std::string text = slurp("/proc/stat");
  std::smatch m;
  // The digits are required, which leaves out the total line, and the name must open a line. Group
  // 2 is the CPU number.
  std::regex numbered("(^|\n)cpu([0-9]+) ");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), numbered); it != std::sregex_iterator(); ++it)
    independent = std::max(independent, std::stoi((*it)[2]) + 1);
  // Must hold before going on, since the count sizes the Java array and both loops below.
  ASSERT_EQ(count, independent);
  jsize n = (count + 1) * STAT_CPU_SLOTS;
  jlongArray cpu = e->NewLongArray(n);
  jlongArray cs = e->NewLongArray(1);
  ASSERT_EQ(Java_com_quendo_health_stat_JniCpuStat_nativeCpuSample(e, nullptr, count, cpu, cs), 1);
  std::vector<jlong> got((size_t)n);
  e->GetLongArrayRegion(cpu, 0, n, got.data());
  jlong cswitch;
  e->GetLongArrayRegion(cs, 0, 1, &cswitch);
  // Counters only grow: a reading taken afterwards bounds the sample.
  std::string later = slurp("/proc/stat");
  // Parsed with the same count, so row r means the same CPU in both readings.
  CpuResult after = parse_cpu(later, count);
  for (int r = 0; r <= count; r++) {
    SCOPED_TRACE("row " + std::to_string(r));
    jlong sum = 0;
    // Starts at 1 because slot 0 is the sum being checked, not a counter.
    for (int s = 1; s < STAT_CPU_SLOTS; s++) {
      jlong v = got[(size_t)(r * STAT_CPU_SLOTS + s)];
      sum += v;
      EXPECT_LE(v, after.rows[(size_t)r][(size_t)s]);
    }
    EXPECT_EQ(got[(size_t)(r * STAT_CPU_SLOTS)], sum);
    EXPECT_GT(sum, 0);
  }
  EXPECT_GT(cswitch, 0);
  EXPECT_LE(cswitch, after.cswitch);
  std::regex ctxt("\nctxt ([0-9]+)\n");
  // The match refers to characters inside the searched string, so that string must stay alive
  // while m is read. This search finds the number without the parser under test.
  ASSERT_TRUE(std::regex_search(later, m, ctxt));
  EXPECT_LE(cswitch, std::stoll(m[1]));
  e->DeleteLocalRef(cpu);
  e->DeleteLocalRef(cs);
}

TEST(StatLive, CpuSampleRefusesBadArguments) {
  JNIEnv* e = env();
  ASSERT_GE(Java_com_quendo_health_stat_JniCpuStat_nativeCpuCount(e, nullptr), 1);
  // Just large enough for the highest accepted max: one row for each CPU and one for the total.
  jlongArray big = e->NewLongArray((STAT_MAX_CPU + 1) * STAT_CPU_SLOTS);
  jlongArray one = e->NewLongArray(1);
  jlongArray empty = e->NewLongArray(0);
  // The max has to be checked before any size is computed from it: (1 << 30) + 1 rows of 12 slots
  // do not fit in 32 bits. An array that is too short gives -1 and also leaves a Java exception
  // pending.
  struct Case {
    const char* name;
    int max;
    jlongArray cpu, cs;
    jint result;
    std::string exception;
  } cases[] = {
      {"negative max", -1, big, one, -1, ""},
      {"max past the stack bound", STAT_MAX_CPU + 1, big, one, -1, ""},
      {"huge max", 1 << 30, big, one, -1, ""},
      {"largest max", STAT_MAX_CPU, big, one, 1, ""},
      {"null cpu array", 1, nullptr, one, -1, ""},
      {"null context-switch array", 1, big, nullptr, -1, ""},
      {"cpu array too short", 1, one, one, -1, "java.lang.ArrayIndexOutOfBoundsException"},
      {"context-switch array too short", 1, big, empty, -1, "java.lang.ArrayIndexOutOfBoundsException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Java_com_quendo_health_stat_JniCpuStat_nativeCpuSample(e, nullptr, c.max, c.cpu, c.cs), c.result);
    // Compares only as many characters as the expected class name has, so the message after it is
    // free to vary.
    EXPECT_EQ(take_exception(e).substr(0, c.exception.size()), c.exception);
  }
  e->DeleteLocalRef(big);
  e->DeleteLocalRef(one);
  e->DeleteLocalRef(empty);
}

TEST(StatLive, NetSampleCountsTheTestsOwnSockets) {
  JNIEnv* e = env();
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each round leaves three sockets open: a listener, a client and the accepted end. They must
  // stay open until the sample is taken, or their states would change.
  for (int i = 0; i < 3; i++) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(l, 4), 0);
    fds.push_back(l);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    // The bind used port 0, so the kernel picked a free port, and the client has to ask for it
    // before connecting.
    getsockname(l, reinterpret_cast<sockaddr*>(&bound), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // Completes before accept is called, because the kernel finishes the handshake for a listening
    // socket by itself.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    fds.push_back(c);
    fds.push_back(accept(l, nullptr, nullptr));
  }
  jlongArray buf = e->NewLongArray(STAT_TCP_STATES);
  ASSERT_EQ(Java_com_quendo_health_stat_JniNetStat_nativeNetSample(e, nullptr, buf), 1);
  jlong counts[STAT_TCP_STATES];
  e->GetLongArrayRegion(buf, 0, STAT_TCP_STATES, counts);
  // State 10 is a listening socket and state 1 an established one. Three rounds give 3 listeners
  // and 3 x 2 = 6 connection ends; sockets of other processes can only add to that.
  EXPECT_GE(counts[10], 3) << "our listeners";
  EXPECT_GE(counts[1], 6) << "both ends of our connections";
  EXPECT_TRUE(Java_com_quendo_health_stat_JniNetStat_nativeIsNetActive(e, nullptr));
  // Other processes change the live table at any moment: the parser is held
  // to an exact independent count on one snapshot of it.
  std::string snapshot = slurp("/proc/net/tcp");
  EXPECT_EQ(parse_net(snapshot), count_states_independently(snapshot));
  for (int fd : fds) close(fd);
  e->DeleteLocalRef(buf);
}

TEST(StatLive, VmSampleAgreesWithStatm) {
  JNIEnv* e = env();
  ASSERT_TRUE(Java_com_quendo_health_stat_JniVmStat_nativeIsVmActive(e, nullptr));
  long page = sysconf(_SC_PAGESIZE);
  // The first two fields of statm are the total and the resident size, both in pages, while the
  // sampler reports bytes. Hence the factor page in the bounds.
  auto statm = [] {
    std::ifstream f("/proc/self/statm");
    jlong size = 0, resident = 0;
    f >> size >> resident;
    return std::make_pair(size, resident);
  };
  auto before = statm();
  jlongArray buf = e->NewLongArray(2);
  ASSERT_EQ(Java_com_quendo_health_stat_JniVmStat_nativeVmSample(e, nullptr, buf), 1);
  auto after = statm();
  jlong v[2];
  e->GetLongArrayRegion(buf, 0, 2, v);
  // The JVM's threads allocate meanwhile: generous bounds around both readings.
  EXPECT_GE(v[0], std::min(before.first, after.first) * page / 2);
  EXPECT_LE(v[0], std::max(before.first, after.first) * page * 2);
  EXPECT_GT(v[1], 0);
  // Resident memory is part of the total size, so swapped fields would fail here.
  EXPECT_LE(v[1], v[0]);
  EXPECT_EQ(Java_com_quendo_health_stat_JniVmStat_nativeVmSample(e, nullptr, nullptr), -1);
  e->DeleteLocalRef(buf);
}

#endif
