// The module entry and its registry: `_vistrel` and its functions in registration order, each with
// the doc string made from its parameter rows and entered through the exception guard.
#define VISTREL_IMPORT_ARRAY
#include <array>
#include <string>

#include "python/functions.hpp"
#include "python/guard.hpp"
#include "python/ref.hpp"

namespace vistrel::py {
namespace {

const Function* const kRegistry[] = {
    &kVersion,          &kQcAssess,        &kQcNeighboringDwiCorrelation, &kQcDwiContrastRatio,
    &kQcOutlierSlices,  &kQcFixelCoherence, &kQcColumns,                  &kQcNeighborPairs,
    &kQcContrastPairs,  &kDtiFitRestore,   &kB0Mask,                      &kAffineRotation,
    &kShoreFit,         &kShoreOdfSh,      &kShorePredict,                &kShoreMicrostructure,
    &kShoreExport,      &kResponseFromText, &kResponseToText,             &kEstimateResponses,
    &kSs3tFit,          &kMtnormalise,     &kSs3tExport,
};
constexpr std::size_t kRows = std::size(kRegistry);

// The method definitions and their doc strings live as long as the process (the guard and the
// function objects point into them); a module initialised again reuses them.
std::array<PyMethodDef, kRows> g_defs{};
std::array<std::string, kRows> g_docs;

// Builds row i's method definition once: the doc string is the text signature of its rows, so the
// rows' defaults are checked against the default-constructed argument struct first.
PyMethodDef* definition(std::size_t i) {
  const Function& f = *kRegistry[i];
  if (g_defs[i].ml_name) return &g_defs[i];
  std::string mismatch;
  if (!f.defaults_hold(mismatch)) {
    PyErr_Format(PyExc_SystemError, "internal error: %s", mismatch.c_str());
    return nullptr;
  }
  g_docs[i] = text_signature(f.name, f.params) + "\n--\n\n" + f.doc;
  if (f.with_keywords)
    g_defs[i] = {f.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f.with_keywords)),
                 METH_VARARGS | METH_KEYWORDS, g_docs[i].c_str()};
  else
    g_defs[i] = {f.name, f.no_args, METH_NOARGS, g_docs[i].c_str()};
  return &g_defs[i];
}

int add_function(PyObject* module, std::size_t i) {
  PyMethodDef* def = definition(i);
  if (!def) return -1;
  PyMethodDef* entry = guarded(def);  // no C++ exception ever reaches the interpreter
  if (!entry) return -1;
  const Ref name(PyModule_GetNameObject(module));
  if (!name) return -1;
  const Ref f(PyCFunction_NewEx(entry, nullptr, name.get()));
  if (!f) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, f.get());
}

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vistrel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vistrel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vistrel() {
  using namespace vistrel::py;
  import_array();
  Ref m(PyModule_Create(&kModule));
  if (!m) return nullptr;
  for (std::size_t i = 0; i < kRows; ++i)
    if (add_function(m.get(), i) < 0) return nullptr;
  return m.release();
}
