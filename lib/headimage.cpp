// headimage.cpp -- the HDU descriptions decoded from the cards and stored back into them.
// Until the decoders land, headers carry no descriptions.
#include "kelpa_int.h"

extern "C" void ft_syncdata(FITSHead) noexcept {}
extern "C" void ft_synchead(FITSHead) noexcept {}
extern "C" void ft_basicfree(FITSBasic) noexcept {}
extern "C" void ft_imagefree(FITSImage) noexcept {}
extern "C" void ft_tablefree(FITSTable) noexcept {}
