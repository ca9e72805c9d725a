//
// Runs one published ONNX conformance case: loads its model (turning the listed graph inputs into
// initializers), builds, compiles and runs it on one backend with the case's inputs, and returns the outputs
// beside the published ones, or the first failure with the stage it happened in.
//
#pragma once

#include <string>
#include <vector>

namespace onnxtest
{

constexpr const char* ConformanceDataRoot = "/usr/share/libonnx-testdata/data";

struct CaseResult
{
    bool m_Ran = false;
    std::string m_Stage; ///< "data", "load", "compile", "run" or "reload" when m_Ran is false
    std::string m_Error;
    std::vector<std::vector<double>> m_Outputs;
    std::vector<std::vector<double>> m_Expected;
};

/// With saveAndReload, the loaded network is also saved in the own format, loaded back through the facade and
/// run; the outputs returned are those of the reloaded network.
CaseResult RunConformanceCase(const std::string& caseDir, const std::vector<int>& constantInputs,
                              const std::string& backend, bool saveAndReload = false);

} // namespace onnxtest
