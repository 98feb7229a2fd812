// The catalogue of the QC table's columns, as written into a BIDS-style column sidecar.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vistrel {

struct QcColumn {
  std::string name;
  std::string LongName;
  std::string Description;
  std::optional<std::string> Units;
  // The metric's name in DSI Studio's quality report as qsiprep uses it; when present the
  // description ends with a sentence naming it.
  std::optional<std::string> alias;
};

// The 17 columns in table order.
std::vector<QcColumn> qc_columns();

}  // namespace vistrel
