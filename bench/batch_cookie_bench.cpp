// The batch container parse of a zip of 100 deflated cookie files (1,000 cookies each, 19 MiB of
// text, just under the container's bound on the sum of its files),
// beside `unzip -tq` on the same file (every entry inflated and its CRC checked, nothing parsed),
// and beside a floor that does what the parse must: Python's zipfile inflating every entry and
// splitting every cookie line into its seven fields. Medians of 5, interleaved.
//
//   batch_cookie_bench
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace halvestra;
using namespace halvestra::bench;

constexpr int kRuns = 5;

}  // namespace

int main() {
  testing::TempDir dir;
  const std::string zip = dir.join("cookies.zip"), make = dir.join("make.py"), floor = dir.join("floor.py");
  std::ofstream(make) << R"(import random, string, sys, zipfile
rnd = random.Random(7)
alphabet = string.ascii_letters + string.digits
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as zf:
    for n in range(1, 101):
        lines = ["# Netscape HTTP Cookie File"]
        for i in range(1000):
            value = "".join(rnd.choice(alphabet) for _ in range(150))
            lines.append(f".site{n}.example\tTRUE\t/\tTRUE\t2000000000\tc{i}\t{value}")
        zf.writestr(f"{n}.txt", "\n".join(lines) + "\n")
)";
  std::ofstream(floor) << R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    for info in zf.infolist():
        for line in zf.read(info).decode().split("\n")[1:]:
            if line and len(line.split("\t")) != 7:
                raise SystemExit(1)
)";
  shell("python3 " + make + " " + zip);
  std::ifstream in(zip, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> parse, unzip, python;
  size_t files = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto parsed = parseBatchCookieContainer(Context::background(), "zip", "cookies.zip", bytes, 1700000000);
    parse.push_back(millis(Clock::now() - t0));
    if (!parsed) {
      std::fprintf(stderr, "parse failed: %s\n", parsed.error().text().c_str());
      return 1;
    }
    files = parsed->size();
    t0 = Clock::now();
    shell("unzip -tq " + zip + " >/dev/null");
    unzip.push_back(millis(Clock::now() - t0));
    t0 = Clock::now();
    shell("python3 " + floor + " " + zip);
    python.push_back(millis(Clock::now() - t0));
  }
  const double p = median(parse), u = median(unzip), f = median(python);
  std::printf("batch container parse, %zu files, %.1f MiB zip: %.1f ms\n", files, bytes.size() / 1048576.0, p);
  std::printf("  anchor unzip -tq: %.1f ms, ratio %.2f (goal <= 3)\n", u, p / u);
  std::printf("  floor zipfile inflate + field split: %.1f ms, ratio %.2f\n", f, p / f);
  return 0;
}
