/*
 * Maps byte-string keys to copied values with a chained hash table whose bucket count is a power
 * of two, starting at 16 and doubling once entries reach the bucket count. Each entry is one
 * block: the node record, an int32 key length, the key bytes and a NUL, padding to 8, then the
 * value. Lookups return the link that points at an entry, so replacing and removing need no second
 * search, and iterators keep that link too. Memory comes from the map's hooks when both are set,
 * otherwise from malloc and free.
 */
#include "base_lib/c_map.h"

#include <cstdlib>
#include <cstring>

#include "kq_log.h"

namespace {

constexpr uint32_t k_first_buckets = 16;

void* c_map_alloc(const map_base_t* m, size_t size) {
    // Hooks are used only as a pair, so a lone hook leaves both calls on malloc and free and
    // blocks never mix allocators.
    if (m->ins_alloc && m->ins_free) return m->ins_alloc(size);
    return malloc(size);
}

void c_map_free(const map_base_t* m, void* p) {
    if (m->ins_alloc && m->ins_free) {
        m->ins_free(p);
    } else {
        free(p);
    }
}

// A new block replaces the old one, which is freed; nothing is copied. On failure the
// old block stays and null is returned.
void* c_map_realloc(const map_base_t* m, void* old, size_t size) {
    void* p = c_map_alloc(m, size);
    if (!p) return nullptr;
    if (old) c_map_free(m, old);
    return p;
}

// A negative length is refused; a null pointer is accepted only with length 0.
bool key_ok(CStrView key) { return key.len >= 0 && (key.len == 0 || key.c_str); }

// Offset of the value from the key-length field: length, key, NUL, padded to 8.
size_t map_get_voffset(int32_t key_len) {
    const size_t raw = sizeof(int32_t) + static_cast<size_t>(key_len) + 1;
    // Key length 3 gives 4 + 3 + 1 = 8; length 4 gives 9, rounded up to 16.
    return (raw + 7) & ~size_t{7};
}

uint8_t* key_field(const map_node_t* node) {
    return reinterpret_cast<uint8_t*>(const_cast<map_node_t*>(node)) + sizeof(map_node_t);
}

int32_t node_key_len(const map_node_t* node) {
    int32_t len;
    // memcpy reads the length without assuming the field is aligned.
    memcpy(&len, key_field(node), sizeof len);
    return len;
}

const char* node_key(const map_node_t* node) {
    return reinterpret_cast<const char*>(key_field(node) + sizeof(int32_t));
}

map_node_t* map_newnode(const map_base_t* m, CStrView key, const void* value, int32_t value_size) {
    const size_t voffset = map_get_voffset(key.len);
    auto* node =
        static_cast<map_node_t*>(c_map_alloc(m, sizeof(map_node_t) + voffset + static_cast<size_t>(value_size)));
    if (!node) return nullptr;
    uint8_t* field = key_field(node);
    // Zeroing leaves no stale bytes in the padding between key and value.
    memset(field, 0, voffset);
    memcpy(field, &key.len, sizeof key.len);
    if (key.len > 0) memcpy(field + sizeof(int32_t), key.c_str, static_cast<size_t>(key.len));
    node->hash = map_hash(key);
    node->value = field + voffset;
    node->next = nullptr;
    // value_room is the capacity that later values of up to this size reuse in place.
    node->value_room = value_size;
    if (value_size > 0) memcpy(node->value, value, static_cast<size_t>(value_size));
    return node;
}

// The mask needs nbuckets to be a power of two; callers reach it only with nbuckets above 0.
uint32_t map_bucketidx(const map_base_t* m, uint32_t hash) { return hash & (m->nbuckets - 1); }

void map_addnode(map_base_t* m, map_node_t* node) {
    const uint32_t n = map_bucketidx(m, node->hash);
    node->next = m->buckets[n];
    m->buckets[n] = node;
}

int map_resize(map_base_t* m, uint32_t nbuckets) {
    // Gather every entry into one chain.
    map_node_t* nodes = nullptr;
    // c_map_realloc frees the old bucket array without copying, so every entry is chained up
    // first.
    for (uint32_t i = m->nbuckets; i-- > 0;) {
        map_node_t* node = m->buckets[i];
        while (node) {
            map_node_t* next = node->next;
            node->next = nodes;
            nodes = node;
            node = next;
        }
    }
    int result = -1;
    auto* buckets = static_cast<map_node_t**>(c_map_realloc(m, m->buckets, sizeof(map_node_t*) * nbuckets));
    if (buckets) {
        m->buckets = buckets;
        m->nbuckets = nbuckets;
        result = 0;
    }
    // After a failed allocation the old array stays and the entries are spread over it again, with
    // -1 returned.
    if (m->buckets) {
        memset(m->buckets, 0, sizeof(map_node_t*) * m->nbuckets);
        while (nodes) {
            map_node_t* next = nodes->next;
            map_addnode(m, nodes);
            nodes = next;
        }
    }
    return result;
}

// The link that points at the key's entry, or null.
map_node_t** map_getref(const map_base_t* m, CStrView key) {
    if (m->nbuckets == 0 || !key_ok(key)) return nullptr;
    const uint32_t hash = map_hash(key);
    for (map_node_t** next = &m->buckets[map_bucketidx(m, hash)]; *next; next = &(*next)->next) {
        const map_node_t* node = *next;
        // Hash, then length, then bytes; the empty key matches by length alone.
        if (node->hash == hash && node_key_len(node) == key.len &&
            (key.len == 0 || memcmp(node_key(node), key.c_str, static_cast<size_t>(key.len)) == 0)) {
            return next;
        }
    }
    return nullptr;
}

}  // namespace

uint32_t map_hash(CStrView key) {
    uint32_t h = 5381;
    for (int32_t i = 0; i < key.len; ++i) {
        // Bytes count as signed: 0x80 and above also flip the upper 24 bits.
        h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(key.c_str[i])));
    }
    return h;
}

bool map_set_(map_base_t* m, CStrView key, const void* value, int32_t value_size) {
    KQ_ASSERT_RETURN(m, false);
    KQ_ASSERT_RETURN(key_ok(key) && value_size >= 0 && (value || value_size == 0), false);
    map_node_t** ref = map_getref(m, key);
    if (ref) {
        map_node_t* node = *ref;
        // A value that fits the stored room is copied over in place; bytes past its size keep
        // their earlier contents.
        if (value_size <= node->value_room) {
            if (value_size > 0) memcpy(node->value, value, static_cast<size_t>(value_size));
            return true;
        }
        // The stored copy is too small for this value: the entry moves to a new block.
        map_node_t* bigger = map_newnode(m, key, value, value_size);
        if (!bigger) return false;
        bigger->next = node->next;
        *ref = bigger;
        c_map_free(m, node);
        return true;
    }
    map_node_t* node = map_newnode(m, key, value, value_size);
    if (!node) return false;
    // Growth happens before the new entry is linked: with 16 buckets, the 17th key doubles them to
    // 32.
    if (m->nnodes >= m->nbuckets) {
        const uint32_t grown = m->nbuckets > 0 ? m->nbuckets * 2 : k_first_buckets;
        // The comparison keeps a doubling that wraps to 0 from being applied.
        if (grown > m->nbuckets) map_resize(m, grown);
        // Only a first table that could not be allocated stops the insert; a failed later doubling
        // keeps the old table and inserts anyway.
        if (!m->buckets) {
            c_map_free(m, node);
            return false;
        }
    }
    map_addnode(m, node);
    ++m->nnodes;
    return true;
}

void* map_get_(map_base_t* m, CStrView key) {
    KQ_ASSERT_RETURN(m, nullptr);
    map_node_t** ref = map_getref(m, key);
    // The pointer stays valid until the entry is removed or moved to a new block by a larger
    // value.
    return ref ? (*ref)->value : nullptr;
}

void map_remove_(map_base_t* m, CStrView key) {
    KQ_ASSERT_RETURN_VOID(m);
    map_node_t** ref = map_getref(m, key);
    if (!ref) return;
    map_node_t* node = *ref;
    *ref = node->next;
    c_map_free(m, node);
    --m->nnodes;
}

void map_deinit_(map_base_t* m) {
    KQ_ASSERT_RETURN_VOID(m);
    for (uint32_t i = 0; i < m->nbuckets; ++i) {
        map_node_t* node = m->buckets[i];
        while (node) {
            map_node_t* next = node->next;
            c_map_free(m, node);
            node = next;
        }
    }
    if (m->buckets) c_map_free(m, m->buckets);
    // Left empty rather than dangling, so a later use is safe.
    m->buckets = nullptr;
    m->nbuckets = 0;
    m->nnodes = 0;
}

map_iter_t map_begin_(map_base_t* m) {
    map_iter_t iter{};
    // bucketidx 0 and a null next make map_next_ start at the first bucket.
    iter.second = &iter;  // any non-null value: not at the end yet
    return map_next_(m, iter);
}

map_iter_t map_next_(map_base_t* m, map_iter_t iter) {
    if (!iter.second) return iter;
    KQ_ASSERT_RETURN(m, (map_iter_t{}));
    // From an entry the search continues along its chain; otherwise it starts at the bucket index.
    map_node_t** link = iter.next ? &(*iter.next)->next : (m->nbuckets ? &m->buckets[iter.bucketidx] : nullptr);
    while (link && !*link) {
        if (++iter.bucketidx >= m->nbuckets) {
            link = nullptr;
            break;
        }
        link = &m->buckets[iter.bucketidx];
    }
    if (!link) {
        // A null second is the end mark that callers test.
        iter.second = nullptr;
        iter.first = CStrView{false, 0, nullptr};
        return iter;
    }
    const map_node_t* node = *link;
    iter.next = link;
    iter.first = CStrView{true, node_key_len(node), node_key(node)};
    iter.second = node->value;
    return iter;
}

map_iter_t map_erase_(map_base_t* m, map_iter_t iter) {
    if (!iter.second) return iter;
    KQ_ASSERT_RETURN(m, iter);
    map_node_t* node = *iter.next;
    // Found before unlinking, since the search reads the erased entry's next link.
    map_iter_t following = map_next_(m, iter);
    *iter.next = node->next;
    // Same chain: the link that pointed at the erased entry now points at the next one.
    if (following.second && following.next == &node->next) following.next = iter.next;
    c_map_free(m, node);
    --m->nnodes;
    return following;
}
