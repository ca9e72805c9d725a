#!/usr/bin/python3
#
# crosscheck.py: runs small generated Caffe and TensorFlow GraphDef models (random weights, fixed seed) through
# OpenCV's dnn module and through orvantis-run on CpuRef and CpuAcc, and compares the outputs.
#
#   tools/crosscheck/crosscheck.py [--build DIR | --runner PATH] [--keep DIR] [--only SUBSTRING] [--rtol 1e-4]
#                                  [--jobs 4]
#   e.g. tools/crosscheck/crosscheck.py --only "caffe ave pool" --keep /tmp/xc   (keeps the models and data)
#
# Binary models and, where the front end reads them, their text forms (prototxt without weights, GraphDef text)
# run through orvantis-run; an output is wrong when |ours - expected| > rtol * max(|expected|, 1).
#
# Needs python3-opencv, python3-protobuf and protoc (the .proto files are compiled into a temporary directory),
# and a build of orvantis-run (default: build/tools/orvantis-run of this checkout). Each model prints one line:
#   agree    every backend matches OpenCV (or numpy, where OpenCV is known to misread the model; the line says why)
#   refused  the front end refuses the model with a parse error (a documented limit)
#   known    a documented, deliberate difference from Caffe's or TensorFlow's own result
#   skipped  OpenCV cannot import or run the model (its reason is printed)
#   DIFFERS / FAILED  a wrong result, or orvantis-run failed otherwise: the exit status is then 1.
# Exit status 77 (CTest's skip) when python3-opencv, python3-protobuf, numpy or protoc is missing. It also runs
# as the CTest "crosscheck_opencv" (tests/crosscheck), in a few seconds.
#
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import cv2
    import google.protobuf  # noqa: F401
    MISSING = None if shutil.which("protoc") else "protoc is not installed"
except ImportError as e:
    MISSING = "%s (python3-opencv and python3-protobuf are needed)" % e

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CAFFE_PROTO = "/usr/include/tiny_dnn/io/caffe/caffe.proto"
RNG = np.random.default_rng(20261227) if MISSING is None else None


def compile_protos(outdir):
    subprocess.check_call(["protoc", "--proto_path=" + os.path.dirname(CAFFE_PROTO), "--python_out=" + outdir,
                           CAFFE_PROTO])
    tfdir = os.path.join(REPO, "schemas")
    protos = [os.path.join(tfdir, "tensorflow", f) for f in sorted(os.listdir(os.path.join(tfdir, "tensorflow")))]
    subprocess.check_call(["protoc", "--proto_path=" + tfdir, "--python_out=" + outdir] + protos)
    sys.path.insert(0, outdir)


def rand(*shape):
    return RNG.uniform(-1.0, 1.0, size=shape).astype(np.float32)


# ---------------------------------------------------------------------------------------------------- Caffe ----

class CaffeNet:
    """A NetParameter under construction; layer() returns the LayerParameter to fill in."""

    def __init__(self, name, inputs):
        import caffe_pb2
        self.pb = caffe_pb2
        self.net = caffe_pb2.NetParameter(name=name)
        self.inputs = inputs  # [(name, shape)]
        for input_name, shape in inputs:
            layer = self.net.layer.add(name=input_name, type="Input")
            layer.top.append(input_name)
            layer.input_param.shape.add().dim.extend(shape)

    def values(self):
        """The input values, drawn once (at the first call, while the models are built in order)."""
        if not hasattr(self, "_values"):
            self._values = [(n, rand(*shape)) for n, shape in self.inputs]
        return self._values

    def layer(self, name, type_, bottoms, tops=None, blobs=()):
        layer = self.net.layer.add(name=name, type=type_)
        layer.bottom.extend(bottoms)
        layer.top.extend(tops if tops is not None else [name])
        for blob in blobs:
            b = layer.blobs.add()
            b.shape.dim.extend(blob.shape)
            b.data.extend(blob.ravel().tolist())
        return layer


def caffe_models():
    models = []

    def conv(name, shape, num, k, stride=1, pad=0, group=1, dilation=1, bias=True, deconv=False):
        n = CaffeNet(name, [("data", shape)])
        cin = shape[1]
        wshape = (cin, num // group, k, k) if deconv else (num, cin // group, k, k)
        blobs = [rand(*wshape)] + ([rand(num)] if bias else [])
        layer = n.layer("out", "Deconvolution" if deconv else "Convolution", ["data"], blobs=blobs)
        p = layer.convolution_param
        p.num_output, p.group, p.bias_term = num, group, bias
        p.kernel_size.append(k)
        p.stride.append(stride)
        p.pad.append(pad)
        if dilation != 1:
            p.dilation.append(dilation)
        return n

    models += [
        ("caffe conv group 1 k3 s2 p1", conv("c1", [1, 3, 9, 9], 4, 3, 2, 1)),
        ("caffe conv no bias k1", conv("c2", [2, 3, 5, 5], 5, 1, bias=False)),
        ("caffe conv dilation 2", conv("c3", [1, 2, 9, 9], 3, 3, 1, 2, dilation=2)),
        ("caffe conv depthwise group 4", conv("c4", [1, 4, 8, 8], 4, 3, 1, 1, group=4)),
        ("caffe conv depthwise multiplier 2", conv("c5", [1, 3, 7, 7], 6, 3, 2, 1, group=3)),
        ("caffe conv split groups 2", conv("c6", [1, 4, 8, 8], 6, 3, 1, 1, group=2)),
        ("caffe deconv k4 s2 p1", conv("d1", [1, 3, 5, 5], 2, 4, 2, 1, deconv=True)),
        ("caffe deconv k3 s1 no bias", conv("d2", [1, 2, 4, 4], 3, 3, 1, 0, bias=False, deconv=True)),
        ("caffe deconv group 2", conv("d3", [1, 4, 4, 4], 4, 3, 2, 1, group=2, deconv=True)),
    ]

    def pool(name, shape, method, k, stride, pad, global_=False):
        n = CaffeNet(name, [("data", shape)])
        p = n.layer("out", "Pooling", ["data"]).pooling_param
        p.pool = method
        if global_:
            p.global_pooling = True
        else:
            p.kernel_size, p.stride, p.pad = k, stride, pad
        return n

    MAX, AVE = 0, 1
    models += [
        ("caffe max pool k3 s2 ceil", pool("p1", [1, 2, 8, 8], MAX, 3, 2, 0)),
        ("caffe max pool k3 s2 p1", pool("p2", [1, 2, 8, 8], MAX, 3, 2, 1)),
        ("caffe max pool k2 s2 p1 clipped", pool("p3", [1, 2, 5, 5], MAX, 2, 2, 1)),
        ("caffe ave pool k3 s2 ceil", pool("p4", [1, 2, 8, 8], AVE, 3, 2, 0)),
        ("caffe ave pool k3 s2 p1", pool("p5", [1, 2, 8, 8], AVE, 3, 2, 1)),
        ("caffe ave pool k2 s2 p1 clipped", pool("p6", [1, 2, 5, 5], AVE, 2, 2, 1)),
        ("caffe global max pool", pool("p7", [1, 3, 5, 6], MAX, 0, 0, 0, True)),
        ("caffe global ave pool", pool("p8", [1, 3, 5, 6], AVE, 0, 0, 0, True)),
    ]

    def rect(name, type_, shape, fields, blobs=()):
        n = CaffeNet(name, [("data", shape)])
        layer = n.layer("out", type_, ["data"], blobs=blobs)
        p = layer.convolution_param if type_ != "Pooling" else layer.pooling_param
        for key, value in fields.items():
            if isinstance(value, list):
                getattr(p, key).extend(value)
            else:
                setattr(p, key, value)
        return n

    models += [
        ("caffe conv kernel_h/w stride_h/w pad_h/w", rect("r1", "Convolution", [1, 2, 9, 8], dict(
            num_output=3, kernel_h=3, kernel_w=2, stride_h=2, stride_w=1, pad_h=1, pad_w=0),
            [rand(3, 2, 3, 2), rand(3)])),
        ("caffe deconv kernel_h/w stride_h/w pad_h/w", rect("r2", "Deconvolution", [1, 2, 4, 5], dict(
            num_output=3, kernel_h=3, kernel_w=2, stride_h=2, stride_w=3, pad_h=1, pad_w=0),
            [rand(2, 3, 3, 2), rand(3)])),
        ("caffe deconv dilation 2", rect("r3", "Deconvolution", [1, 2, 4, 4], dict(
            num_output=2, kernel_size=[3], stride=[2], dilation=[2]), [rand(2, 2, 3, 3), rand(2)])),
        ("caffe max pool kernel_h/w stride_h/w pad_h/w", rect("r4", "Pooling", [1, 2, 7, 9], dict(
            pool=MAX, kernel_h=3, kernel_w=2, stride_h=2, stride_w=3, pad_h=1, pad_w=1))),
        ("caffe ave pool kernel_h/w stride_h/w pad_h/w", rect("r5", "Pooling", [1, 2, 7, 9], dict(
            pool=AVE, kernel_h=3, kernel_w=2, stride_h=2, stride_w=3, pad_h=1, pad_w=1))),
        ("caffe ave pool k3 s3 ceil, window past the end", rect("r6", "Pooling", [1, 1, 7, 7], dict(
            pool=AVE, kernel_size=3, stride=3))),
        ("caffe max pool kernel larger than stride, pad 2", rect("r7", "Pooling", [1, 2, 6, 6], dict(
            pool=MAX, kernel_size=5, stride=2, pad=2))),
        ("caffe ave pool kernel larger than stride, pad 2", rect("r8", "Pooling", [1, 2, 6, 6], dict(
            pool=AVE, kernel_size=5, stride=2, pad=2))),
    ]

    n = CaffeNet("big", [("data", [2, 16, 13, 13])])
    c = n.layer("conv", "Convolution", ["data"], blobs=[rand(32, 16, 3, 3) * 0.2, rand(32)]).convolution_param
    c.num_output, c.kernel_size[:], c.stride[:], c.pad[:] = 32, [3], [2], [1]
    d = n.layer("dw", "Convolution", ["conv"], blobs=[rand(32, 1, 3, 3), rand(32)]).convolution_param
    d.num_output, d.group, d.kernel_size[:], d.pad[:] = 32, 32, [3], [1]
    p = n.layer("pool", "Pooling", ["dw"]).pooling_param
    p.pool, p.kernel_size, p.stride = AVE, 3, 2
    n.layer("out", "InnerProduct", ["pool"], blobs=[rand(10, 32 * 3 * 3), rand(10)]).inner_product_param \
        .num_output = 10
    models.append(("caffe batch 2, 16->32 conv, depthwise, pool, fc (larger)", n))

    n = CaffeNet("cat3", [("a", [1, 2, 3, 3]), ("b", [1, 1, 3, 3]), ("c", [1, 3, 3, 3])])
    n.layer("out", "Concat", ["a", "b", "c"]).concat_param.axis = 1
    models.append(("caffe Concat three bottoms", n))

    n = CaffeNet("bn0", [("data", [1, 3, 2, 2])])
    n.layer("out", "BatchNorm", ["data"], blobs=[rand(3), RNG.uniform(0.5, 2, 3).astype(np.float32),
                                                  np.array([0.0], np.float32)])
    # Caffe zeroes the statistics when the factor is 0; the front end keeps them as stored, so that a converted
    # file that writes 0 there still gives its statistics' result.
    n.known = "by design: a factor of 0 keeps the stored statistics (Caffe and OpenCV zero them)"
    models.append(("caffe BatchNorm scale factor 0", n))

    n = CaffeNet("sc", [("data", [1, 3, 2, 2])])
    n.layer("out", "Scale", ["data"], blobs=[rand(3)]).scale_param.bias_term = False
    models.append(("caffe Scale no bias", n))

    n = CaffeNet("ip2d", [("data", [3, 7])])
    n.layer("ip", "InnerProduct", ["data"], blobs=[rand(4, 7), rand(4)]).inner_product_param.num_output = 4
    n.layer("out", "Softmax", ["ip"])
    models.append(("caffe InnerProduct + Softmax on 2-d input", n))

    # The legacy form: the net's own input and input_shape fields instead of an Input layer.
    n = CaffeNet("legacy", [])
    n.inputs = [("data", [1, 2, 4, 4])]
    n.net.input.append("data")
    n.net.input_shape.add().dim.extend([1, 2, 4, 4])
    c = n.layer("out", "Convolution", ["data"], blobs=[rand(3, 2, 3, 3), rand(3)]).convolution_param
    c.num_output, c.kernel_size[:] = 3, [3]
    models.append(("caffe legacy net input fields", n))

    n = CaffeNet("relu0", [("data", [1, 3, 4, 4])])
    n.layer("out", "ReLU", ["data"])
    models.append(("caffe ReLU", n))

    for region, label in ((0, "across channels"), (1, "within channel")):
        n = CaffeNet("lrn%d" % region, [("data", [1, 6, 5, 5])])
        p = n.layer("out", "LRN", ["data"]).lrn_param
        # OpenCV 4.6 drops Caffe's k (it always adds 1), so only k = 1 can be compared.
        p.local_size, p.alpha, p.beta, p.k, p.norm_region = 3, 0.5, 0.75, 1.0, region
        models.append(("caffe LRN " + label, n))

    # Caffe's k on its own, against numpy: x / (k + alpha / n * sum of x^2 over n channels) ^ beta.
    n = CaffeNet("lrnk", [("data", [1, 6, 5, 5])])
    p = n.layer("out", "LRN", ["data"]).lrn_param
    p.local_size, p.alpha, p.beta, p.k = 3, 0.5, 0.75, 2.0

    def lrn_k(x):
        sq = np.pad(x[0] ** 2, ((0, 0), (1, 1), (0, 0), (0, 0)))
        window = sq[:, :-2] + sq[:, 1:-1] + sq[:, 2:]
        return x[0] / (2.0 + 0.5 / 3 * window) ** 0.75

    n.reference = ("it drops k", lrn_k)
    models.append(("caffe LRN across channels, k 2", n))

    n = CaffeNet("ip", [("data", [2, 3, 4, 4])])
    n.layer("out", "InnerProduct", ["data"], blobs=[rand(5, 48), rand(5)]).inner_product_param.num_output = 5
    models.append(("caffe InnerProduct 4-d input", n))
    n = CaffeNet("ip2", [("data", [1, 3, 2, 2])])
    n.layer("out", "InnerProduct", ["data"], blobs=[rand(4, 12)]).inner_product_param.bias_term = False
    n.net.layer[-1].inner_product_param.num_output = 4
    models.append(("caffe InnerProduct no bias", n))
    for transpose in (False, True):
        n = CaffeNet("ipt%d" % transpose, [("data", [1, 2, 3, 2])])
        ip = n.layer("out", "InnerProduct", ["data"], blobs=[rand(12, 5) if transpose else rand(5, 12), rand(5)])
        ip.inner_product_param.num_output = 5
        ip.inner_product_param.transpose = transpose
        if transpose:
            w, b = (np.array(blob.data, np.float32) for blob in ip.blobs)
            n.reference = ("it ignores transpose", lambda x, w=w.reshape(12, 5), b=b: x[0].reshape(1, 12) @ w + b)
        models.append(("caffe InnerProduct transpose=%s given" % transpose, n))

    for op, label, coeffs in ((1, "SUM", []), (1, "SUM coeff", [0.5, -2.0]), (0, "PROD", []), (2, "MAX", [])):
        n = CaffeNet("elt", [("a", [1, 3, 4, 4]), ("b", [1, 3, 4, 4])])
        p = n.layer("out", "Eltwise", ["a", "b"]).eltwise_param
        p.operation = op
        p.coeff.extend(coeffs)
        models.append(("caffe Eltwise " + label, n))

    n = CaffeNet("cat", [("a", [1, 2, 3, 3]), ("b", [1, 3, 3, 3])])
    n.layer("out", "Concat", ["a", "b"])
    models.append(("caffe Concat channels", n))

    n = CaffeNet("bn", [("data", [1, 4, 3, 3])])
    var = RNG.uniform(0.5, 2.0, 4).astype(np.float32)
    n.layer("bn", "BatchNorm", ["data"], blobs=[rand(4) * 2.0, var * 2.0, np.array([2.0], np.float32)]) \
        .batch_norm_param.eps = 1e-3
    n.layer("out", "Scale", ["bn"], blobs=[rand(4), rand(4)]).scale_param.bias_term = True
    models.append(("caffe BatchNorm + Scale with bias", n))

    n = CaffeNet("bnip", [("data", [1, 4, 3, 3])])
    n.layer("bn", "BatchNorm", ["data"], ["data"], blobs=[rand(4), var, np.array([1.0], np.float32)])
    n.layer("scale", "Scale", ["data"], ["data"], blobs=[rand(4)])
    n.layer("out", "ReLU", ["data"])
    models.append(("caffe BatchNorm + Scale in place, no bias", n))

    n = CaffeNet("relu", [("data", [1, 3, 4, 4])])
    n.layer("out", "ReLU", ["data"]).relu_param.negative_slope = 0.1
    models.append(("caffe ReLU negative_slope", n))

    n = CaffeNet("sm", [("data", [1, 5, 1, 1])])
    n.layer("out", "Softmax", ["data"])
    models.append(("caffe Softmax channels", n))
    n = CaffeNet("sm4", [("data", [1, 5, 2, 3])])
    n.layer("out", "Softmax", ["data"])
    models.append(("caffe Softmax 4-d", n))

    # OpenCV has no ArgMax layer. Without an axis Caffe takes the arg max over all but the batch dimension.
    for shape, axis in (([2, 6, 1, 1], None), ([1, 4, 3, 3], 1), ([1, 4, 3, 3], -1), ([2, 4, 3, 3], None)):
        n = CaffeNet("am", [("data", shape)])
        am = n.layer("out", "ArgMax", ["data"]).argmax_param
        am.top_k = 1
        if axis is not None:
            am.axis = axis
        n.reference = ("no ArgMax layer", lambda x, axis=axis: np.argmax(x[0], axis=axis) if axis is not None
                       else np.argmax(x[0].reshape(x[0].shape[0], -1), axis=1))
        models.append(("caffe ArgMax %s axis %s" % ("x".join(map(str, shape)), axis), n))

    n = CaffeNet("mix", [("data", [1, 3, 12, 12])])
    c = n.layer("conv1", "Convolution", ["data"], blobs=[rand(8, 3, 3, 3), rand(8)]).convolution_param
    c.num_output, c.kernel_size[:], c.pad[:] = 8, [3], [1]
    n.layer("conv1", "ReLU", ["conv1"], ["conv1"])
    p = n.layer("pool1", "Pooling", ["conv1"]).pooling_param
    p.pool, p.kernel_size, p.stride = MAX, 3, 2
    lrn = n.layer("lrn1", "LRN", ["pool1"]).lrn_param
    lrn.local_size, lrn.alpha, lrn.beta = 5, 1e-4, 0.75
    n.layer("drop", "Dropout", ["lrn1"], ["lrn1"])
    n.layer("fc", "InnerProduct", ["lrn1"], blobs=[rand(10, 8 * 6 * 6), rand(10)]).inner_product_param.num_output = 10
    n.layer("out", "Softmax", ["fc"])
    models.append(("caffe small net conv/relu/pool/lrn/dropout/fc/softmax", n))
    return models


def run_caffe(name, net, workdir, args):
    from google.protobuf import text_format
    base = os.path.join(workdir, net.net.name)
    with open(base + ".caffemodel", "wb") as f:
        f.write(net.net.SerializeToString())
    structure = net.pb.NetParameter()
    structure.CopyFrom(net.net)
    for layer in structure.layer:
        del layer.blobs[:]
    with open(base + ".prototxt", "w") as f:
        f.write(text_format.MessageToString(structure))
    inputs = net.values()
    cli_inputs = ["%s:%s" % (n, "x".join(map(str, v.shape))) for n, v in inputs]
    # A net without weights loads from its prototxt alone: the text reader must give the same.
    forms = [(base + ".caffemodel", "caffe")]
    if not any(layer.blobs for layer in net.net.layer):
        forms.append((base + ".prototxt", "caffe --text"))
    if hasattr(net, "reference"):
        return compare_forms(forms, inputs, cli_inputs, net.reference[1]([v for _, v in inputs]), False, workdir, args,
                             "numpy; OpenCV: " + net.reference[0])
    try:
        cvnet = cv2.dnn.readNetFromCaffe(base + ".prototxt", base + ".caffemodel")
        for n, v in inputs:
            cvnet.setInput(v, n)
        expected = cvnet.forward()
    except cv2.error as e:
        return "skipped", "OpenCV: " + str(e).strip().splitlines()[-1]
    return compare_forms(forms, inputs, cli_inputs, expected, False, workdir, args)


# ------------------------------------------------------------------------------------------------ TensorFlow ----

class TfGraph:
    def __init__(self, name):
        from tensorflow import graph_pb2
        self.name = name
        self.graph = graph_pb2.GraphDef()
        self.inputs = []  # [(name, value)]

    def node(self, op, name, inputs=(), **attrs):
        n = self.graph.node.add(op=op, name=name)
        n.input.extend(inputs)
        for key, value in attrs.items():
            a = n.attr[key]
            if isinstance(value, bool):
                a.b = value
            elif isinstance(value, int):
                a.i = value
            elif isinstance(value, float):
                a.f = value
            elif isinstance(value, str):
                a.s = value.encode()
            elif isinstance(value, tuple) and value[0] == "type":
                a.type = value[1]
            elif isinstance(value, list):
                a.list.i.extend(value)
        if op not in ("Const", "Placeholder") and "T" not in attrs and op not in ("Reshape", "Pad", "Mean",
                                                                                 "ConcatV2"):
            n.attr["T"].type = 1
        return name

    def placeholder(self, name, shape):
        n = self.graph.node.add(op="Placeholder", name=name)
        n.attr["dtype"].type = 1
        n.attr["shape"].shape.dim.extend([self._dim(d) for d in shape])
        self.inputs.append((name, rand(*shape)))
        return name

    @staticmethod
    def _dim(size):
        from tensorflow import tensor_shape_pb2
        return tensor_shape_pb2.TensorShapeProto.Dim(size=size)

    def const(self, name, value):
        value = np.asarray(value)
        n = self.graph.node.add(op="Const", name=name)
        dtype = 3 if value.dtype.kind == "i" else 1
        value = value.astype(np.int32 if dtype == 3 else np.float32)
        n.attr["dtype"].type = dtype
        t = n.attr["value"].tensor
        t.dtype = dtype
        t.tensor_shape.dim.extend([self._dim(d) for d in value.shape])
        if value.ndim == 0:
            (t.int_val if dtype == 3 else t.float_val).append(value.item())
        else:
            t.tensor_content = value.tobytes()
        return name


def tf_models():
    models = []

    def conv(label, shape, k, cout, strides, padding, dilations=None, fmt="NHWC"):
        g = TfGraph(label)
        x = g.placeholder("input", shape)
        cin = shape[3] if fmt == "NHWC" else shape[1]
        w = g.const("w", rand(k, k, cin, cout))
        attrs = dict(strides=strides, padding=padding, data_format=fmt)
        if dilations:
            attrs["dilations"] = dilations
        c = g.node("Conv2D", "conv", [x, w], **attrs)
        b = rand(cout)
        g.node("BiasAdd", "out", [c, g.const("b", b)], data_format=fmt)
        if dilations:
            g.reference = ("it misreads the dilations attribute",
                           lambda x, w=const_value(g, "w"): to_nchw(conv_nhwc(x[0], w, dilations[1], padding) + b))
        return ("tf " + label, g)

    models += [
        conv("Conv2D SAME s2 + BiasAdd", [1, 9, 9, 3], 3, 4, [1, 2, 2, 1], "SAME"),
        conv("Conv2D SAME s2 even input", [1, 8, 8, 3], 3, 4, [1, 2, 2, 1], "SAME"),
        conv("Conv2D SAME k4 s1 (uneven pad)", [1, 7, 7, 2], 4, 3, [1, 1, 1, 1], "SAME"),
        conv("Conv2D VALID s1", [1, 7, 6, 3], 3, 5, [1, 1, 1, 1], "VALID"),
        conv("Conv2D VALID s2", [1, 8, 8, 2], 3, 2, [1, 2, 2, 1], "VALID"),
        conv("Conv2D SAME dilation 2", [1, 9, 9, 2], 3, 3, [1, 1, 1, 1], "SAME", [1, 2, 2, 1]),
        conv("Conv2D VALID dilation 2", [1, 9, 9, 2], 3, 3, [1, 1, 1, 1], "VALID", [1, 2, 2, 1]),
        conv("Conv2D NCHW SAME s2", [1, 3, 9, 9], 3, 4, [1, 1, 2, 2], "SAME", fmt="NCHW"),
        conv("Conv2D NCHW SAME s1", [1, 3, 7, 7], 3, 4, [1, 1, 1, 1], "SAME", fmt="NCHW"),
        conv("Conv2D NCHW VALID s1", [1, 2, 6, 5], 3, 3, [1, 1, 1, 1], "VALID", fmt="NCHW"),
    ]

    def dw(label, shape, k, mult, strides, padding):
        g = TfGraph(label)
        x = g.placeholder("input", shape)
        w = g.const("w", rand(k, k, shape[3], mult))
        g.node("DepthwiseConv2dNative", "out", [x, w], strides=strides, padding=padding, data_format="NHWC")
        return ("tf " + label, g)

    models += [
        dw("DepthwiseConv2dNative SAME s1 m1", [1, 6, 6, 4], 3, 1, [1, 1, 1, 1], "SAME"),
        dw("DepthwiseConv2dNative SAME s2 m2", [1, 7, 7, 3], 3, 2, [1, 2, 2, 1], "SAME"),
        dw("DepthwiseConv2dNative VALID s1 m2", [1, 6, 6, 2], 3, 2, [1, 1, 1, 1], "VALID"),
        dw("DepthwiseConv2dNative SAME s2 m1 even input", [1, 8, 8, 3], 3, 1, [1, 2, 2, 1], "SAME"),
        dw("DepthwiseConv2dNative SAME k4 s3", [1, 8, 7, 2], 4, 1, [1, 3, 3, 1], "SAME"),
    ]

    def pool(op, shape, k, s, padding, fmt="NHWC"):
        g = TfGraph(op)
        x = g.placeholder("input", shape)
        ks = [1, k, k, 1] if fmt == "NHWC" else [1, 1, k, k]
        ss = [1, s, s, 1] if fmt == "NHWC" else [1, 1, s, s]
        g.node(op, "out", [x], ksize=ks, strides=ss, padding=padding, data_format=fmt)
        return ("tf %s k%d s%d %s %s %s" % (op, k, s, padding, "x".join(map(str, shape)), fmt), g)

    for op in ("MaxPool", "AvgPool"):
        models += [pool(op, [1, 8, 8, 2], 3, 2, "SAME"), pool(op, [1, 7, 7, 2], 3, 2, "SAME"),
                   pool(op, [1, 7, 7, 2], 2, 2, "SAME"), pool(op, [1, 8, 8, 2], 3, 2, "VALID"),
                   pool(op, [1, 2, 8, 8], 3, 2, "SAME", "NCHW")]

    models += [pool("MaxPool", [1, 5, 5, 2], 3, 1, "SAME"), pool("AvgPool", [1, 5, 5, 2], 3, 1, "SAME"),
               pool("AvgPool", [1, 3, 3, 2], 5, 2, "SAME"), pool("MaxPool", [1, 6, 6, 1], 2, 3, "SAME"),
               pool("AvgPool", [1, 6, 6, 1], 4, 3, "SAME")]

    g = TfGraph("mean2")
    x = g.placeholder("input", [1, 4, 5, 3])
    g.node("Mean", "out", [x, g.const("axes", np.array([1, 2], np.int32))], T=("type", 1), Tidx=("type", 3),
           keep_dims=False)
    models.append(("tf Mean over H,W", g))

    for name, op in (("sub", "Sub"), ("div", "RealDiv"), ("mul4", "Mul"), ("add4", "Add")):
        g = TfGraph(name)
        a = g.placeholder("a", [1, 3, 3, 4])
        b = g.placeholder("b", [1, 3, 3, 4])
        if op == "RealDiv":
            b = g.node("Add", "bpos", [g.node("Mul", "bsq", [b, b]), g.const("one", np.array(0.5, np.float32))])
        g.node(op, "out", [a, b])
        if op in ("Mul", "RealDiv"):
            g.reference = ("it cannot multiply or divide two placeholders",
                           lambda x, op=op: to_nchw(x[0] * x[1] if op == "Mul" else x[0] / (x[1] * x[1] + 0.5)))
        models.append(("tf %s two tensors" % op, g))

    # Inputs written as "name:0" and control inputs ("^name"), as TensorFlow's own writers produce.
    g = TfGraph("ctrl")
    x = g.placeholder("input", [1, 3, 3, 4])
    g.const("unused", np.array(1.0, np.float32))
    i = g.node("Identity", "id", [x + ":0", "^unused"])
    g.node("Relu", "out", [i, "^unused"])
    models.append(("tf input:0 and control inputs", g))

    g = TfGraph("cat2")
    a = g.placeholder("a", [1, 3, 3, 2])
    b = g.placeholder("b", [1, 3, 3, 3])
    g.node("ConcatV2", "out", [a, b, g.const("axis", np.array(3, np.int32))], T=("type", 1), N=2,
           Tidx=("type", 3))
    g.reference = ("its concat of two placeholders fails", lambda x: to_nchw(np.concatenate(x, axis=3)))
    models.append(("tf ConcatV2 channels (numpy)", g))

    g = TfGraph("max2")
    a = g.placeholder("a", [1, 3, 3, 4])
    b = g.placeholder("b", [1, 3, 3, 4])
    g.node("Maximum", "m1", [a, b])
    g.node("Minimum", "m2", [a, g.const("c", rand(4))])
    g.node("Sub", "out", ["m1", "m2"])
    g.reference = ("no Maximum", lambda x, c=const_value(g, "c"): to_nchw(np.maximum(x[0], x[1]) -
                                                                         np.minimum(x[0], c)))
    models.append(("tf Maximum, Minimum, Sub (numpy)", g))

    g = TfGraph("bigconv")
    x = g.placeholder("input", [1, 14, 14, 16])
    c = g.node("Conv2D", "c", [x, g.const("w", rand(3, 3, 16, 32) * 0.2)], strides=[1, 2, 2, 1], padding="SAME",
               data_format="NHWC")
    c = g.node("BiasAdd", "cb", [c, g.const("b", rand(32))], data_format="NHWC")
    d = g.node("DepthwiseConv2dNative", "d", [c, g.const("dw", rand(3, 3, 32, 1))], strides=[1, 1, 1, 1],
               padding="SAME", data_format="NHWC")
    g.node("Relu6", "out", [d])
    models.append(("tf 16->32 channel conv + depthwise (larger)", g))

    # Shape operators OpenCV handles in its own layout only: checked against numpy.
    def shaped(label, build, ref, shape=(1, 3, 4, 5)):
        g = TfGraph(label)
        x = g.placeholder("input", list(shape))
        build(g, x)
        g.reference = ("layout-dependent", lambda v: (lambda r: to_nchw(r) if r.ndim == 4 else r)(ref(v[0], g)))
        models.append(("tf " + label + " (numpy)", g))

    i32 = ("type", 3)
    shaped("Transpose", lambda g, x: g.node("Transpose", "out", [x, g.const("perm", np.array([0, 3, 1, 2]))],
                                            Tperm=i32), lambda v, g: v.transpose(0, 3, 1, 2))
    shaped("StridedSlice", lambda g, x: g.node("StridedSlice", "out", [
        x, g.const("begin", np.array([0, 1, 0, 1])), g.const("end", np.array([1, 3, 4, 5])),
        g.const("strides", np.array([1, 1, 2, 2]))], Index=i32, begin_mask=0, end_mask=0, ellipsis_mask=0,
        new_axis_mask=0, shrink_axis_mask=0), lambda v, g: v[:, 1:3, 0:4:2, 1:5:2])
    shaped("Split", lambda g, x: (g.node("Split", "sp", [g.const("axis", np.array(3)), x], num_split=2),
                                  g.node("Identity", "out", ["sp:1"])), lambda v, g: v[:, :, :, 3:], (1, 3, 4, 6))
    shaped("Squeeze", lambda g, x: g.node("Squeeze", "out", [x], squeeze_dims=[0]), lambda v, g: v[0])
    shaped("Squeeze + ExpandDims axis 2", lambda g, x: (
        g.node("Squeeze", "sq", [x], squeeze_dims=[0]),
        g.node("ExpandDims", "out", ["sq", g.const("dim", np.array(2))], Tdim=i32)), lambda v, g: v[0][:, :, None, :])
    shaped("Softplus, Rsqrt, AddN", lambda g, x: (
        g.node("Softplus", "sp", [x]), g.node("Rsqrt", "rs", ["sp"]), g.node("AddN", "out", ["sp", "rs", x], N=3)),
        lambda v, g: np.log1p(np.exp(v)) + 1 / np.sqrt(np.log1p(np.exp(v))) + v)
    shaped("Pack axis 1", lambda g, x: (g.node("Squeeze", "sq", [x], squeeze_dims=[0]),
                                        g.node("Pack", "out", ["sq", "sq"], N=2, axis=1)),
           lambda v, g: np.stack([v[0], v[0]], axis=1))

    def fbn_ref(v, g):
        scale, offset, mean, var = (const_value(g, n).reshape(1, -1, 1, 1) for n in ("s", "o", "m", "v"))
        return (v - mean) / np.sqrt(var + 0.001) * scale + offset

    g = TfGraph("fbn_nchw")
    x = g.placeholder("input", [1, 3, 4, 5])
    g.node("FusedBatchNorm", "out", [x, g.const("s", rand(3)), g.const("o", rand(3)), g.const("m", rand(3)),
                                     g.const("v", RNG.uniform(0.5, 2, 3))], epsilon=0.001, is_training=False,
           data_format="NCHW")
    g.reference = ("layout-dependent", lambda v, g=g: fbn_ref(v[0], g))
    models.append(("tf FusedBatchNorm NCHW (numpy)", g))
    shaped("Mean over channels", lambda g, x: g.node("Mean", "out", [x, g.const("axes", np.array([3]))],
                                                     Tidx=i32, keep_dims=True),
           lambda v, g: v.mean(axis=3, keepdims=True))
    shaped("Softmax 4-d", lambda g, x: g.node("Softmax", "out", [x]),
           lambda v, g: np.exp(v) / np.exp(v).sum(axis=3, keepdims=True))

    for size in ((2, 3), (7, 5)):
        g = TfGraph("resize%dx%d" % size)
        x = g.placeholder("input", [1, 4, 6, 2])
        g.node("ResizeBilinear", "out", [x, g.const("size", np.array(size, np.int32))], align_corners=False)
        models.append(("tf ResizeBilinear 4x6 to %dx%d" % size, g))

    g = TfGraph("reshape4")
    x = g.placeholder("input", [1, 4, 4, 2])
    g.node("Reshape", "out", [x, g.const("shape", np.array([1, 2, 8, 2], np.int32))], T=("type", 1),
           Tshape=("type", 3))
    g.reference = ("it reshapes in NCHW order", lambda x: to_nchw(x[0].reshape(1, 2, 8, 2)))
    models.append(("tf Reshape 4-d to 4-d", g))

    g = TfGraph("fbn")
    x = g.placeholder("input", [1, 4, 4, 3])
    g.node("FusedBatchNorm", "out", [x, g.const("scale", rand(3)), g.const("offset", rand(3)),
                                     g.const("mean", rand(3)), g.const("var", RNG.uniform(0.5, 2, 3))],
           epsilon=0.001, is_training=False, data_format="NHWC")
    models.append(("tf FusedBatchNorm", g))

    g = TfGraph("fc")
    x = g.placeholder("input", [1, 4, 4, 2])
    r = g.node("Reshape", "flat", [x, g.const("shape", np.array([1, 32], np.int32))], T=("type", 1),
               Tshape=("type", 3))
    m = g.node("MatMul", "mm", [r, g.const("w", rand(32, 6))], transpose_a=False, transpose_b=False)
    b = rand(6)
    g.node("Add", "out", [m, g.const("b", b)])
    g.reference = ("it flattens in NCHW order", lambda x, w=const_value(g, "w"), b=b: x[0].reshape(1, 32) @ w + b)
    models.append(("tf Reshape + MatMul + Add", g))

    for ta, tb in ((False, True), (True, False)):
        g = TfGraph("mmt%d%d" % (ta, tb))
        x = g.placeholder("input", [5, 2] if ta else [2, 5])
        g.node("MatMul", "out", [x, g.const("w", rand(3, 5) if tb else rand(5, 3))], transpose_a=ta, transpose_b=tb)
        g.reference = ("checked against numpy", lambda v, w=const_value(g, "w"), ta=ta, tb=tb:
                       (v[0].T if ta else v[0]) @ (w.T if tb else w))
        models.append(("tf MatMul transpose_a=%s transpose_b=%s (numpy)" % (ta, tb), g))

    g = TfGraph("fc2")
    x = g.placeholder("input", [2, 5])
    m = g.node("MatMul", "mm", [x, g.const("w", rand(5, 3))], transpose_a=False, transpose_b=False)
    g.node("BiasAdd", "out", [m, g.const("b", rand(3))], data_format="NHWC")
    models.append(("tf MatMul + BiasAdd 2-d", g))

    for op in ("Relu6", "Relu", "Sigmoid", "Tanh", "Softmax"):
        g = TfGraph(op)
        x = g.placeholder("input", [1, 2, 2, 5] if op != "Softmax" else [1, 5])
        s = g.node("Mul", "scaled", [x, g.const("k", np.array(8.0, np.float32))])
        g.node(op, "out", [s])
        models.append(("tf " + op, g))


    g = TfGraph("mean")
    x = g.placeholder("input", [1, 4, 5, 3])
    g.node("Mean", "out", [x, g.const("axes", np.array([1, 2], np.int32))], T=("type", 1), Tidx=("type", 3),
           keep_dims=True)
    models.append(("tf Mean over H,W keep_dims", g))

    g = TfGraph("pad")
    x = g.placeholder("input", [1, 3, 3, 2])
    pad = g.node("Pad", "pad", [x, g.const("paddings", np.array([[0, 0], [1, 2], [2, 1], [0, 0]], np.int32))],
                 T=("type", 1), Tpaddings=("type", 3))
    g.node("Conv2D", "out", [pad, g.const("w", rand(3, 3, 2, 2))], strides=[1, 1, 1, 1], padding="VALID",
           data_format="NHWC")
    models.append(("tf Pad + Conv2D VALID", g))

    g = TfGraph("lrn")
    x = g.placeholder("input", [1, 3, 3, 6])
    g.node("LRN", "out", [x], depth_radius=2, bias=1.5, alpha=0.3, beta=0.75)
    models.append(("tf LRN", g))

    for align in (False, True):
        g = TfGraph("resize%d" % align)
        x = g.placeholder("input", [1, 3, 4, 2])
        g.node("ResizeBilinear", "out", [x, g.const("size", np.array([5, 7], np.int32))], align_corners=align)
        models.append(("tf ResizeBilinear align_corners=%s" % align, g))

    g = TfGraph("addmul")
    x = g.placeholder("input", [1, 3, 3, 4])
    y = g.node("Mul", "m", [x, g.const("s", rand(4))])
    z = g.node("Add", "a", [y, g.const("o", rand(4))])
    g.node("Maximum", "out", [z, g.const("f", np.array(0.1, np.float32))])
    g.reference = ("no Maximum", lambda x, s=const_value(g, "s"), o=const_value(g, "o"): to_nchw(
        np.maximum(x[0] * s + o, 0.1)))
    models.append(("tf Mul/Add per-channel + Maximum", g))

    g = TfGraph("mobile")
    x = g.placeholder("input", [1, 8, 8, 3])
    c = g.node("Conv2D", "c1", [x, g.const("w1", rand(3, 3, 3, 8))], strides=[1, 2, 2, 1], padding="SAME",
               data_format="NHWC")
    c = g.node("BiasAdd", "b1", [c, g.const("bias1", rand(8))], data_format="NHWC")
    c = g.node("Relu6", "r1", [c])
    d = g.node("DepthwiseConv2dNative", "dw", [c, g.const("w2", rand(3, 3, 8, 1))], strides=[1, 1, 1, 1],
               padding="SAME", data_format="NHWC")
    d = g.node("FusedBatchNorm", "bn", [d, g.const("g", rand(8)), g.const("be", rand(8)), g.const("mu", rand(8)),
                                        g.const("v", RNG.uniform(0.5, 2, 8))], epsilon=0.001, is_training=False)
    d = g.node("Relu6", "r2", [d])
    p = g.node("AvgPool", "pool", [d], ksize=[1, 4, 4, 1], strides=[1, 4, 4, 1], padding="VALID",
               data_format="NHWC")
    f = g.node("Reshape", "flat", [p, g.const("shape", np.array([1, -1], np.int32))], T=("type", 1),
               Tshape=("type", 3))
    f = g.node("MatMul", "fc", [f, g.const("wf", rand(8, 5))])
    g.node("Softmax", "out", [f])
    models.append(("tf small mobile-style net", g))
    return models


def const_value(g, name):
    t = next(n for n in g.graph.node if n.name == name).attr["value"].tensor
    return np.frombuffer(t.tensor_content, np.float32).reshape([d.size for d in t.tensor_shape.dim])


def conv_nhwc(x, w, dilation, padding):
    """TensorFlow's Conv2D at stride 1: SAME pads (effective kernel - 1), the odd one at the end."""
    kh, kw = (w.shape[0] - 1) * dilation + 1, (w.shape[1] - 1) * dilation + 1
    if padding == "SAME":
        x = np.pad(x, ((0, 0), ((kh - 1) // 2, kh // 2), ((kw - 1) // 2, kw // 2), (0, 0)))
    oh, ow = x.shape[1] - kh + 1, x.shape[2] - kw + 1
    out = np.zeros((x.shape[0], oh, ow, w.shape[3]), np.float32)
    for i in range(oh):
        for j in range(ow):
            window = x[:, i:i + kh:dilation, j:j + kw:dilation, :]
            out[:, i, j, :] = np.tensordot(window, w, axes=([1, 2, 3], [0, 1, 2]))
    return out


def to_nchw(a):
    return np.ascontiguousarray(a.transpose(0, 3, 1, 2)) if a.ndim == 4 else a


def nchw_graph(graph):
    return any(n.attr["data_format"].s == b"NCHW" for n in graph.node)


def run_tf(name, g, workdir, args):
    from google.protobuf import text_format
    path = os.path.join(workdir, g.name.replace(" ", "_") + ".pb")
    with open(path, "wb") as f:
        f.write(g.graph.SerializeToString())
    with open(path + "txt", "w") as f:
        f.write(text_format.MessageToString(g.graph))
    nchw = nchw_graph(g.graph)
    cli_inputs = ["%s:%s" % (n, "x".join(map(str, v.shape))) for n, v in g.inputs]
    forms = [(path, "tensorflow"), (path + "txt", "tensorflow --text")]
    if hasattr(g, "reference"):
        return compare_forms(forms, g.inputs, cli_inputs, g.reference[1]([v for _, v in g.inputs]), not nchw,
                             workdir, args, "numpy; OpenCV: " + g.reference[0])
    try:
        cvnet = cv2.dnn.readNetFromTensorflow(path)
        for n, v in g.inputs:
            # OpenCV takes 4-d blobs as NCHW whatever the graph's layout and gives 4-d outputs as NCHW.
            cvnet.setInput(v if nchw else to_nchw(v), n)
        expected = cvnet.forward()
    except cv2.error as e:
        return "skipped", "OpenCV: " + str(e).strip().splitlines()[-1]
    return compare_forms(forms, g.inputs, cli_inputs, expected, not nchw, workdir, args)


# ------------------------------------------------------------------------------------------------- compare ----

def run_orvantis(model, frontend, inputs, cli_inputs, shape, backend, workdir, args):
    infile = os.path.join(workdir, "in.bin")
    outfile = os.path.join(workdir, "out.bin")
    with open(infile, "wb") as f:
        for _, v in inputs:
            f.write(v.astype("<f4").tobytes())
    cmd = [args.runner, "--model", model, "--frontend"] + frontend.split() + [
        "--backends", backend, "--threads", "2", "--input-file", infile, "--output-file", outfile, "--output", "out"]
    for i in cli_inputs:
        cmd += ["--input", i]
    model_args = cmd[:4 + len(frontend.split())]
    listing = subprocess.run(model_args + ["--list", "--output", "out"] + cmd[-2 * len(cli_inputs):],
                             capture_output=True, text=True)
    integer = any(line.startswith("output 'out'") and "given as i32" in line for line in listing.stdout.splitlines())
    if integer:
        cmd[cmd.index("out")] = "out:i32"
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        text = (res.stdout + res.stderr).strip().splitlines()
        reason = next((line for line in text if "Sanitizer" in line), None) or \
            next((line for line in text if "Exception" in line), text[-1] if text else "no output")
        raise RuntimeError(reason.split(" at function ")[0])
    dtype = "<i4" if integer else "<f4"
    got = np.fromfile(outfile, dtype=dtype).astype(np.float32)
    if got.size != int(np.prod(shape)):
        raise RuntimeError("output has %d values, OpenCV's %d (shape %s)" % (got.size, int(np.prod(shape)), shape))
    return got


def compare_forms(forms, inputs, cli_inputs, expected, nhwc_out, workdir, args, against="OpenCV"):
    """compare() for each (model file, front end) in turn; the first disagreement is the result."""
    for i, (model, frontend) in enumerate(forms):
        status, detail = compare(model, frontend, inputs, cli_inputs, expected, nhwc_out, workdir, args, against)
        if status != "agree":
            return status, ("%s: " % frontend if i else "") + detail
        if i == 0:
            first = detail
    return "agree", first + ("; text form too" if len(forms) > 1 else "")


def compare(model, frontend, inputs, cli_inputs, expected, nhwc_out, workdir, args, against="OpenCV"):
    expected = np.asarray(expected, np.float32)
    notes = []
    for backend in ("CpuRef", "CpuAcc"):
        try:
            got = run_orvantis(model, frontend, inputs, cli_inputs, expected.shape, backend, workdir, args)
        except RuntimeError as e:
            # A model refused at load with a parse error is a documented limit, not a wrong result.
            refused = "LoadNetwork - ParseException" in str(e) and backend == "CpuRef"
            return ("refused" if refused else "FAILED"), "%s: %s" % (backend, e)
        # Our outputs are in the model's layout; OpenCV's 4-d ones in NCHW.
        if expected.ndim == 4 and nhwc_out:
            n, c, h, w = expected.shape
            got = to_nchw(got.reshape(n, h, w, c))
        got = got.reshape(expected.shape)
        err = np.abs(got - expected)
        bound = args.rtol * np.maximum(np.abs(expected), 1.0)
        if np.any(err > bound):
            i = int(np.argmax(err - bound))
            return "DIFFERS", "%s: max |diff| %.3g at flat index %d (ours %.6g, %s %.6g)" % (
                backend, float(err.max()), i, float(got.ravel()[i]), against.split(";")[0], float(expected.ravel()[i]))
        notes.append("%s max |diff| %.2g" % (backend, float(err.max())))
    return "agree", ", ".join(notes) + ("" if against == "OpenCV" else " (against " + against + ")")


def main():
    parser = argparse.ArgumentParser(description="cross-check the Caffe and TensorFlow front ends against OpenCV")
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--runner", help="the orvantis-run program (default: BUILD/tools/orvantis-run)")
    parser.add_argument("--keep", help="write the models and data into this directory and keep them")
    parser.add_argument("--only", default="", help="run only models whose label contains this")
    parser.add_argument("--rtol", type=float, default=1e-4)
    parser.add_argument("--jobs", type=int, default=4, help="models run at once (default 4)")
    args = parser.parse_args()
    args.runner = args.runner or os.path.join(args.build, "tools", "orvantis-run")
    if MISSING is not None:
        print("crosscheck: skipped: " + MISSING)
        return 77
    workdir = args.keep or tempfile.mkdtemp(prefix="crosscheck-")
    os.makedirs(workdir, exist_ok=True)
    try:
        return run_all(workdir, args)
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


def run_all(workdir, args):
    cv2.setLogLevel(0)  # OpenCV's own log of the graphs it refuses; the reason is printed in the row
    compile_protos(workdir)
    rows = [(label, model, run_caffe) for label, model in caffe_models()] + \
           [(label, model, run_tf) for label, model in tf_models()]
    rows = [row for row in rows if args.only in row[0]]
    for _, model, _ in rows:
        if isinstance(model, CaffeNet):
            model.values()  # every random value is drawn in the table's order, whatever order the runs take

    def run_row(index):
        label, model, run = rows[index]
        rowdir = os.path.join(workdir, "%03d" % index)  # models of one name do not share files
        os.makedirs(rowdir, exist_ok=True)
        status, detail = run(label, model, rowdir, args)
        if status == "DIFFERS" and hasattr(model, "known"):
            status, detail = "known", model.known
        return label, status, detail

    bad = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for label, status, detail in pool.map(run_row, range(len(rows))):
            bad += status in ("FAILED", "DIFFERS")
            print("%-55s %-8s %s" % (label, status, detail), flush=True)
    print("crosscheck: %d model(s) disagree or fail" % bad if bad else "crosscheck: no wrong result")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
