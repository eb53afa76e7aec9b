// The simulated unit's calibration table: its rows read back as the
// controller reads them, and a micro using them reports readings that those
// coefficients turn back into the model's powers, without clipping.
#include "sim/lib/amp_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

TEST(AmpCalibration, TableRowsAndReadingsAgree) {
  for (int model : {60, 120}) {
    SCOPED_TRACE(model);
    const std::string text = ampsim::calibrationFileText(model);
    // 24 numbers on every row that is not a comment.
    std::istringstream in(text);
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == ';') continue;
      std::istringstream f(line);
      int n = 0;
      for (std::string t; f >> t;) ++n;
      EXPECT_EQ(n, 24) << line;
      ++rows;
    }
    const std::vector<ampsim::CalRow> cal = ampsim::parseCalibration(text);
    ASSERT_EQ(static_cast<int>(cal.size()), rows);
    ASSERT_GE(cal.size(), 12u);
    for (size_t i = 1; i < cal.size(); ++i) EXPECT_GT(cal[i].startHz, cal[i - 1].startHz);

    // Full drive into a matched load: the forward reading stays below the
    // converter's top and converts back to the model's power.
    ampsim::MicroConfig c;
    c.model = model;
    c.cal = cal;
    c.antennas[0] = "dummy";
    c.driveW = 5.0;
    c.freqHz = 21200000;
    ampsim::MicroModel m(c);
    m.feed(ampsim::frameCommand("MT100010000;"));
    m.feed(ampsim::frameCommand("AB0;"));
    const std::string st = m.statusText();
    const int rawF = std::atoi(st.substr(8, 4).c_str());
    EXPECT_LT(rawF, 4095);
    const ampsim::MicroSnapshot s = m.snapshot();
    EXPECT_GT(s.fwdW, model * 0.85);
    EXPECT_NEAR(cal[7].kF * rawF * rawF, s.fwdW, s.fwdW * 0.002);
    EXPECT_EQ(st[28], '0');  // no fault latched at full power with the table's thresholds
  }
}
