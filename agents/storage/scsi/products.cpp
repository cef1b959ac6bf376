// Product data lookups.
#include "agents/storage/scsi/products.h"

#include <cstring>

bool is_autoloader_product(const char *product) {
    for (const char *code : kAutoloaderCodes)
        if (std::strstr(product, code)) return true;
    return false;
}
