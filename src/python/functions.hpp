// The functions of the module, one definition per wrapper; python/module.cpp holds their order.
#pragma once

#include "python/binder.hpp"

namespace vistrel::py {

// Each Function is defined once in a wrapper source. The kRegistry array in module.cpp takes their
// addresses, so the order the module exposes them in is set there and not by the order of these
// declarations.
extern const Function kVersion;
extern const Function kQcAssess;
extern const Function kQcNeighboringDwiCorrelation;
extern const Function kQcDwiContrastRatio;
extern const Function kQcOutlierSlices;
extern const Function kQcFixelCoherence;
extern const Function kQcColumns;
extern const Function kQcNeighborPairs;
extern const Function kQcContrastPairs;
extern const Function kDtiFitRestore;
extern const Function kB0Mask;
extern const Function kAffineRotation;
extern const Function kShoreFit;
extern const Function kShoreOdfSh;
extern const Function kShorePredict;
extern const Function kShoreMicrostructure;
extern const Function kShoreExport;
extern const Function kResponseFromText;
extern const Function kResponseToText;
extern const Function kEstimateResponses;
extern const Function kSs3tFit;
extern const Function kMtnormalise;
extern const Function kSs3tExport;

}  // namespace vistrel::py
