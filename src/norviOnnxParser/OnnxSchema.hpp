//
// The ONNX message classes of the front end: the library's own copy of the published schema, in the package
// orvantis.onnx so that it never collides with another copy in the same program (src/norviOnnxParser's
// CMakeLists.txt says why). The front end names them onnx::, as the schema does.
//
#pragma once

#include <orvantis/onnx.pb.h>

namespace onnx = ::orvantis::onnx;
