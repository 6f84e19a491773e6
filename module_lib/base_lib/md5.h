// MD5 message digest (RFC 1321) behind a streaming interface over a caller-owned context.
#pragma once

#include <cstdint>

typedef struct MD5_CTX {
    uint32_t count[2];  // input bits so far, low word first
    uint32_t state[4];  // chaining values A, B, C, D
    uint8_t buffer[64]; // bytes of a not yet complete block
} MD5_CTX;

void mMD5Init(MD5_CTX* context);
void mMD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputlen);
// Writes the 16-byte digest; the context keeps its final state.
void mMD5Final(MD5_CTX* context, unsigned char* digest);
