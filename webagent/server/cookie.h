// The client's cookie jar.
#pragma once
#include <cstdint>

struct HTTPClientPacket;

// One element of a parsed cookie text; starts point into the text.
struct CookieElement {
    uint32_t Type;          // 0 expires, 1 path, 2 domain, 3 secure, 4 a NAME=VALUE pair
    uint32_t Number;        // the pair it belongs to, from 1
    const char *Name;
    uint32_t NameLength;
    const char *Value;
    uint32_t ValueLength;
};

// Null: adds the stored cookies that match to the request; a text: stores it
// for the packet's full URL.
void VnlKivoClientManageCookie(HTTPClientPacket *client, const char *cookie);
void ParseCookie(const char *text, CookieElement *elements, int size, int *count);
const CookieElement *FindCookieAttribute(const CookieElement *elements, int count, uint32_t number, uint32_t type);
void WriteCookie(int fd, const char *url, const char *cookie);
