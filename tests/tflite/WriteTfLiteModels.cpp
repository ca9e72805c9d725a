//
// Writes the test builder's models as files: the fuzz seeds (one per operator family) and the bundled
// convolutional network. Usage: tflite_write_models <directory>
//
#include "TfLiteModels.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: " << argv[0] << " <directory>\n";
        return 2;
    }
    const std::string directory = argv[1];
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream file(directory + "/" + name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!file)
        {
            std::cerr << "cannot write " << directory << "/" << name << "\n";
            return false;
        }
        return true;
    };
    bool ok = write("tiny_convnet.tflite", tflitetest::TinyConvNet(false));
    for (const auto& seed : tflitetest::SeedModels())
    {
        ok = write("seed_" + seed.first + ".tflite", seed.second) && ok;
    }
    return ok ? 0 : 1;
}
