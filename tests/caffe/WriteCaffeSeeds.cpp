//
// Writes the seed models of the Caffe fuzz target into a directory: <name>.prototxt and <name>.caffemodel.
//   caffe_write_seeds DIR
//
#include "caffe/CaffeSeedModels.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: caffe_write_seeds DIR\n";
        return 2;
    }
    for (const caffetest::SeedModel& seed : caffetest::SeedModels())
    {
        const std::string base = std::string(argv[1]) + "/" + seed.m_Name;
        std::ofstream(base + ".prototxt") << caffetest::TextOf(seed.m_Net);
        std::ofstream(base + ".caffemodel", std::ios::binary) << seed.m_Net.SerializeAsString();
    }
    return 0;
}
