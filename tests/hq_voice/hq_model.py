#!/usr/bin/python3
"""The four models of a small higher-quality voice pack, each declaring every input the voice feeds.

    hq_model.py OUT.onnx duration [--seconds S]   duration = 0.08 s per text_mask one, or S always
    hq_model.py OUT.onnx text_encoder [--rank2]   text_emb = text_mask x a [1, 4, 1] constant
    hq_model.py OUT.onnx vector_estimator         denoised_latent = 0.5 x noisy_latent
    hq_model.py OUT.onnx vocoder [--output-name N]  wav_tts = a 440 Hz tone of L x 3072 samples,
                                                    shifted by 0.001 x the latent's sum
"""

import sys

import numpy as np
from onnx import TensorProto

from model_files import run_writer
from onnx_model import initializer, make_model, node, save, tensor_info

CHUNK_SAMPLES = 512 * 6
SAMPLE_RATE = 44100
TEXT_INPUTS = [tensor_info("text_ids", "int64", [1, "n"]),
               tensor_info("text_mask", "float32", [1, 1, "n"])]


def style(name):
    return tensor_info(name, "float32", [None, None, None])


def scalar(name, value, dtype=np.float32):
    return initializer(name, np.array(value, dtype))


def duration(args):
    nodes = [node("ReduceSum", ["text_mask", "all_axes"], ["ones"], keepdims=0),
             node("Mul", ["ones", "per_char"], ["spoken"]),
             node("Unsqueeze", ["spoken", "axis0"], ["duration"])]
    inits = [initializer("all_axes", np.array([0, 1, 2], np.int64)), initializer("axis0", np.array([0], np.int64))]
    if args.seconds is None:
        inits.append(scalar("per_char", 0.08))
    else:
        # 0 x the length + S keeps the mask in use and the value S, whatever S is.
        nodes[1:2] = [node("Mul", ["ones", "zero"], ["none"]), node("Add", ["none", "fixed"], ["spoken"])]
        inits += [scalar("zero", 0.0), scalar("fixed", float(args.seconds))]
    return make_model(nodes, TEXT_INPUTS + [style("style_dp")],
                      [tensor_info("duration", "float32", [1])], inits)


def text_encoder(args):
    nodes = [node("Mul", ["text_mask", "embedding"], ["full"])]
    inits = [initializer("embedding", np.arange(1, 5, dtype=np.float32).reshape(1, 4, 1))]
    out_shape = [1, 4, "n"]
    if args.rank2:
        nodes.append(node("Squeeze", ["full", "axis0"], ["text_emb"]))
        inits.append(initializer("axis0", np.array([0], np.int64)))
        out_shape = [4, "n"]
    else:
        nodes.append(node("Identity", ["full"], ["text_emb"]))
    return make_model(nodes, TEXT_INPUTS + [style("style_ttl")],
                      [tensor_info("text_emb", "float32", out_shape)], inits)


def vector_estimator(args):
    inputs = [tensor_info("noisy_latent", "float32", [1, "c", "l"]),
              tensor_info("text_emb", "float32", [1, 4, "n"]),
              style("style_ttl"),
              tensor_info("latent_mask", "float32", [1, 1, "l"]),
              tensor_info("text_mask", "float32", [1, 1, "n"]),
              tensor_info("current_step", "float32", [1]),
              tensor_info("total_step", "float32", [1])]
    return make_model([node("Mul", ["noisy_latent", "half"], ["denoised_latent"])], inputs,
                      [tensor_info("denoised_latent", "float32", [1, "c", "l"])], [scalar("half", 0.5)])


def vocoder(args):
    nodes = [node("Shape", ["latent"], ["shape"]),
             node("Gather", ["shape", "two"], ["frames"], axis=0),
             node("Mul", ["frames", "chunk"], ["count_i"]),
             node("Cast", ["count_i"], ["count"], to=TensorProto.FLOAT),
             node("Range", ["start", "count", "step"], ["t"]),
             node("Mul", ["t", "omega"], ["phase"]),
             node("Sin", ["phase"], ["wave"]),
             node("Mul", ["wave", "amplitude"], ["tone"]),
             node("ReduceSum", ["latent"], ["total"], keepdims=0),
             node("Mul", ["total", "shift"], ["offset"]),
             node("Add", ["tone", "offset"], ["shifted"]),
             node("Unsqueeze", ["shifted", "axis0"], [args.output_name])]
    inits = [scalar("two", 2, np.int64), scalar("chunk", CHUNK_SAMPLES, np.int64), scalar("start", 0.0),
             scalar("step", 1.0), scalar("omega", 2 * np.pi * 440 / SAMPLE_RATE), scalar("amplitude", 0.3),
             scalar("shift", 0.001), initializer("axis0", np.array([0], np.int64))]
    return make_model(nodes, [tensor_info("latent", "float32", [1, "c", "l"])],
                      [tensor_info(args.output_name, "float32", [1, "samples"])], inits)


MODELS = {"duration": duration, "text_encoder": text_encoder, "vector_estimator": vector_estimator,
          "vocoder": vocoder}


def options(ap):
    ap.add_argument("model", choices=sorted(MODELS))
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--rank2", action="store_true")
    ap.add_argument("--output-name", default="wav_tts")


def main():
    return run_writer(__doc__, options, lambda args: save(MODELS[args.model](args), args.output))


if __name__ == "__main__":
    sys.exit(main())
