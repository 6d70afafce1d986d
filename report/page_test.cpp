// The report page as a real browser shows it: Debian's headless Chromium
// renders the page of a run of the built klaricom over the samples, and
// its DOM (--dump-dom) must show the totals, the paths and the bars of the
// figures, with every name from the log as text; its network log must show
// that the page asked for nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "testing/report_logs.h"

namespace {

using namespace testing_support;

bool HaveChromium() {
  return std::system("command -v chromium >/dev/null 2>&1") == 0;
}

std::string FileUrl(const std::string& path) {
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

// What Chromium makes of the page: its DOM, and the requests its network log saw.
struct Rendered {
  std::string dom;
  nlohmann::json netLog;
};

Rendered Render(const TempTree& tree, const std::string& page) {
  static int count = 0;
  std::string profile = tree / ("profile" + std::to_string(++count));
  std::string netLog = tree / ("net" + std::to_string(count) + ".json");
  std::string dom = tree / ("dom" + std::to_string(count) + ".html");
  std::string command =
      "timeout 120 chromium --headless --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir=" +
      Quoted(profile) + (::geteuid() == 0 ? " --no-sandbox" : "") +
      " --log-net-log=" + Quoted(netLog) + " --dump-dom " + Quoted(FileUrl(page)) + " >" +
      Quoted(dom) + " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  Rendered rendered;
  rendered.dom = ReadBytes(dom);
  rendered.netLog = nlohmann::json::parse(ReadBytes(netLog), nullptr, false);
  return rendered;
}

// The URLs that the page itself asked for: Chromium's own requests (it
// tries some of its services whatever the switches) have no page behind them.
std::vector<std::string> PageRequests(const nlohmann::json& netLog) {
  std::vector<std::string> urls;
  if (!netLog.is_object() || !netLog.contains("events")) {
    urls.push_back("(no network log)");
    return urls;
  }
  for (const nlohmann::json& event : netLog["events"]) {
    if (!event.contains("params") || !event["params"].is_object()) continue;
    const nlohmann::json& params = event["params"];
    std::string site = params.value("site_for_cookies", "");
    std::string initiator = params.value("initiator", "");
    if (params.contains("url") &&
        (site.find("file://") != std::string::npos || initiator == "null"))
      urls.push_back(params["url"].get<std::string>());
  }
  return urls;
}

std::string Decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    std::size_t end = text.find(';', i);
    std::string name = text.substr(i + 1, end - i - 1);
    out += name == "amp"    ? "&"
           : name == "lt"   ? "<"
           : name == "gt"   ? ">"
           : name == "quot" ? "\""
           : name == "#39"  ? "'"
           : name == "nbsp" ? " "
                            : "&" + name + ";";
    i = end;
  }
  return out;
}

// The page's text, each element's own text between bars: "|infected|6|".
std::string TextOf(const std::string& dom) {
  std::string bare = std::regex_replace(dom, std::regex("<[^>]*>"), "|");
  bare = std::regex_replace(bare, std::regex("\\s*\\|[\\s|]*"), "|");
  return Decoded(bare);
}

struct Bar {
  std::string measure;
  double width;
};

// Each row of the chart of that id: its label and its bars, in order.
std::vector<std::pair<std::string, std::vector<Bar>>> ChartRows(const std::string& dom,
                                                                const std::string& id) {
  std::vector<std::pair<std::string, std::vector<Bar>>> rows;
  std::size_t start = dom.find("<svg id=\"" + id + "\"");
  std::size_t end = dom.find("</svg>", start);
  if (start == std::string::npos || end == std::string::npos) return rows;
  std::string svg = dom.substr(start, end - start);
  std::regex label("<title>([^<]*)</title></text>");
  std::regex rect("<rect class=\"([a-z-]+)\"[^>]* width=\"([0-9.]+)\"");
  for (std::size_t at = svg.find("<g class=\"row\">"); at != std::string::npos;) {
    std::size_t next = svg.find("<g class=\"row\">", at + 1);
    std::string row = svg.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::smatch name;
    std::regex_search(row, name, label);
    std::vector<Bar> bars;
    for (auto it = std::sregex_iterator(row.begin(), row.end(), rect); it != std::sregex_iterator();
         ++it)
      bars.push_back(Bar{(*it)[1], std::stod((*it)[2])});
    rows.emplace_back(Decoded(name[1]), bars);
    at = next;
  }
  return rows;
}

// A chart's rows as they should be: each label and its bars' measures and counts.
using Expected = std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>>;

void ExpectChart(const std::string& dom, const std::string& id, const Expected& expected) {
  auto rows = ChartRows(dom, id);
  ASSERT_EQ(rows.size(), expected.size()) << id;
  int most = 0;
  double longest = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const auto& [measure, count] : expected[i].second) most = std::max(most, count);
    for (const Bar& bar : rows[i].second) longest = std::max(longest, bar.width);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, expected[i].first) << id;
    ASSERT_EQ(rows[i].second.size(), expected[i].second.size()) << id << " " << expected[i].first;
    for (std::size_t k = 0; k < rows[i].second.size(); ++k) {
      const auto& [measure, count] = expected[i].second[k];
      EXPECT_EQ(rows[i].second[k].measure, measure) << id << " " << expected[i].first;
      // Each bar as long against the longest as its count against the most.
      EXPECT_NEAR(rows[i].second[k].width / longest, static_cast<double>(count) / most, 0.005)
          << id << " " << expected[i].first << " " << measure;
    }
  }
}

TEST(ReportPage, ChromiumShowsTheTotalsThePathsAndTheBarsOfARun) {
  if (!HaveChromium()) GTEST_SKIP() << "no chromium";
  TempTree tree;
  MakeCollection(tree);
  RunResult scan = RunBinary({"--log", tree / "log.json", "--drive", "D=" + (tree / "d"), "--drive",
                              "E=" + (tree / "e"), "D:", "/Q", "E:"},
                             tree.Path());
  ASSERT_EQ(scan.status, 2) << scan.out << scan.err;
  RunResult made = RunReport({"-o", tree / "page.html", tree / "log.json"}, tree.Path());
  ASSERT_EQ(made.status, 0) << made.err;

  Rendered page = Render(tree, tree / "page.html");
  std::string text = TextOf(page.dom);
  for (const char* line : {"|COM files examined|10|", "|infected|6|", "|healed|5|",
                           "|quarantined|1|", "|infected and left as they are|0|",
                           "|not examined (COM files, and directories with all they hold)|2|",
                           "|problems|2|", "|exit status|2 (problems)|"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  const std::string markup = "D:\\<B>&\"Q'";
  for (const std::string& path :
       {std::string("|D:\\ARCHIVES\\PACK.ZIP\\SQUEEZE.COM|"), std::string("|D:\\ARCHIVES\\CUT.ZIP"),
        "|" + markup + "\\X.COM|", std::string("|E:\\OLD\\GAME.COM|quarantined as GAME.VIR|"),
        std::string("|D:\\GAMES\\SOKOBAN.COM|healed ("), "|" + markup + "|1|1|1|0|0|"})
    EXPECT_NE(text.find(path), std::string::npos) << path << "\n" << text;
  EXPECT_NE(text.find("uses compression method 98"), std::string::npos);
  EXPECT_NE(text.find("the archive is damaged"), std::string::npos);
  EXPECT_NE(text.find("By verdict: damaged 1, unsupported 1."), std::string::npos) << text;
  // The name that looks like markup stayed text: the browser made no element of it.
  EXPECT_EQ(page.dom.find("<b>"), std::string::npos);

  ExpectChart(page.dom, "chart-by-kind",
              {{"host directory",
                {{"infected", 5}, {"healed", 4}, {"quarantined", 1}, {"not-examined", 1}}},
               {"ZIP archive", {{"infected", 1}, {"healed", 1}, {"not-examined", 1}}}});
  ExpectChart(page.dom, "chart-by-top",
              {{"D:\\ARCHIVES", {{"infected", 1}, {"healed", 1}, {"not-examined", 2}}},
               {"D:\\GAMES", {{"infected", 2}, {"healed", 2}}},
               {markup, {{"infected", 1}, {"healed", 1}}},
               {"D:\\UTILS", {{"infected", 1}, {"healed", 1}}},
               {"E:\\OLD", {{"infected", 1}, {"quarantined", 1}}}});

  EXPECT_EQ(PageRequests(page.netLog), std::vector<std::string>{});
  // The same look finds what a page that fetches asks for.
  tree.File("fetching.html", "<!DOCTYPE html><p>x</p><img src=\"http://127.0.0.1:9/x.png\">");
  EXPECT_EQ(PageRequests(Render(tree, tree / "fetching.html").netLog),
            std::vector<std::string>{"http://127.0.0.1:9/x.png"});
}

}  // namespace
