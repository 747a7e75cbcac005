// The check of a large call's text, as the test bridge reads a recovery
// request of N files (default 1,000,000) built as the page builds it: the
// one walk that checks the grammar of all of it, counts the files and reads
// the other arguments (read_call_text), in MB/s; then the walk that gives
// the files one by one as a run reads them (each element parsed).  The text
// is in memory here (the bridge maps it from its spool).  Min and median of
// --runs N (default 5).
//   build/bench/call_text [--files N] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/json_args.h"
#include "recovery/request_source.h"

namespace {

std::string request_text(size_t files) {
  std::string t = R"({"cmd":"recover_files","args":{"volumePath":"/dev/loop0","destDir":"/tmp/out","files":[)";
  t.reserve(files * 140);
  for (size_t i = 0; i < files; ++i) {
    if (i) t += ',';
    t += R"({"source":"NtfsMft","record_number":)" + std::to_string(64 + i) + R"(,"name":"file)" +
         std::to_string(i) + R"(.txt","path":"/folder)" + std::to_string(i / 1000) + R"(","size":)" +
         std::to_string(30 + i % 200) + R"(,"modified":1700000000})";
  }
  t += R"(],"confirmSameVolume":false,"lostVolume":null}})";
  return t;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 1'000'000;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--files") && i + 1 < argc) files = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  const kd::SharedText text = kd::SharedText::of(request_text(files));
  const double mb = text.text.size() / 1e6;
  std::vector<double> check, walk;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto call = kd::read_call_text(text, "args");
    check.push_back(seconds_since(t0));
    if (!call || !call->args || !*call->args || !(*call->args)->deferred) {
      std::fprintf(stderr, "the request was not read\n");
      return 1;
    }
    const kd::DeferredArray* list = (*call->args)->deferred->find("files");
    if (!list || list->size() != files) {
      std::fprintf(stderr, "the request's files were not counted\n");
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    kd::RecoverRequestText items(*list);
    size_t read = 0;
    while (auto item = items.next()) read += item->has_value();
    walk.push_back(seconds_since(t0));
    if (read != files) {
      std::fprintf(stderr, "%zu of %zu files read\n", read, files);
      return 1;
    }
  }
  std::sort(check.begin(), check.end());
  std::sort(walk.begin(), walk.end());
  std::printf("request of %zu files, %.1f MB\n", files, mb);
  std::printf("  check and count (one walk)  min %.3f s (%.0f MB/s)  median %.3f s (%.0f MB/s)\n", check.front(),
              mb / check.front(), check[check.size() / 2], mb / check[check.size() / 2]);
  std::printf("  files read one by one       min %.3f s (%.2f us a file)  median %.3f s\n", walk.front(),
              walk.front() * 1e6 / files, walk[walk.size() / 2]);
  return 0;
}
