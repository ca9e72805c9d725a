// orvantis-run: load, compile, run and save a model from the command line.
#include <norvi/BackendRegistry.hpp>

#include <iostream>

int main(int argc, char** argv)
{
    std::cout << "Orvantis Version:3.28" << std::endl;
    std::cout << "Backends: " << norvi::BackendRegistryInstance().GetBackendIdsAsString() << std::endl;
    return 0;
}
