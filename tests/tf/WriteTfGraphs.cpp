//
// tf_write_graphs OUTDIR: writes the seed graphs as OUTDIR/<name>.pb and OUTDIR/<name>.pbtxt, the seeds of the
// fuzz targets fuzz_tf_binary and fuzz_tf_text.
//
#include "TfSeedGraphs.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tf_write_graphs OUTDIR\n";
        return 2;
    }
    int written = 0;
    for (const auto& seed : tftest::SeedGraphs())
    {
        for (bool binary : {true, false})
        {
            std::ofstream file(std::string(argv[1]) + "/" + seed.first + (binary ? ".pb" : ".pbtxt"),
                               std::ios::binary);
            file << (binary ? seed.second.Binary() : seed.second.Text());
            written += file ? 1 : 0;
        }
    }
    std::cout << "tf_write_graphs: " << written << " graphs in " << argv[1] << "\n";
    return 0;
}
