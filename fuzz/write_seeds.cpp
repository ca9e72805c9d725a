//
// fuzz_write_seeds OUTDIR MODEL...: saves every TensorFlow Lite (.tflite) or binary ONNX (.onnx) model that
// loads in the own format, as OUTDIR/<model file name>.norvi: the seeds of the own-format targets.
// Models that do not load are skipped.
//
#include <norviOnnxParser/IOnnxParser.hpp>
#include <norviSerializer/ISerializer.hpp>
#include <norviTfLiteParser/ITfLiteParser.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/Logging.hpp>

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: fuzz_write_seeds OUTDIR MODEL...\n";
        return 2;
    }
    norvi::SimpleLogger<norvi::LogSeverity::Error>::Get().Enable(false);
    norvi::SimpleLogger<norvi::LogSeverity::Warning>::Get().Enable(false);
    const std::string outDir = argv[1];
    int written = 0;
    for (int i = 2; i < argc; ++i)
    {
        const std::string path = argv[i];
        const bool onnx = path.size() > 5 && path.compare(path.size() - 5, 5, ".onnx") == 0;
        try
        {
            norvi::INetworkPtr network(nullptr, [](norvi::INetwork*) {});
            if (onnx)
            {
                network = norviOnnxParser::IOnnxParser::Create()->CreateNetworkFromBinaryFile(path.c_str());
            }
            else
            {
                network = norviTfLiteParser::ITfLiteParser::Create()->CreateNetworkFromBinaryFile(path.c_str());
            }
            auto serializer = norviSerializer::ISerializer::Create();
            serializer->Serialize(*network);
            // Test data keeps one model.onnx per case directory: the directory names the seed.
            std::string name = path.substr(path.find_last_of('/') + 1);
            if (name == "model.onnx")
            {
                const std::string dir = path.substr(0, path.find_last_of('/'));
                name = dir.substr(dir.find_last_of('/') + 1) + ".onnx";
            }
            std::ofstream file(outDir + "/" + name + ".norvi", std::ios::binary);
            if (serializer->SaveSerializedToStream(file) && file)
            {
                ++written;
            }
        }
        catch (const Exception&)
        {
        }
    }
    std::cout << "fuzz_write_seeds: " << written << " seeds in " << outDir << "\n";
    return 0;
}
