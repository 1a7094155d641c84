// Exports of the storage family and the single evaluation.
#include <cstdlib>
#include <cstring>

#include "core/hashimoto.h"
#include "orvandelix.h"
#include "storage/dag_storage.h"

extern "C" {

ORVANDELIX_API DagStorage* orvandelix_storage_load(uint64_t epoch, ProgressCallback progress) {
    const DagStorage loaded = orv::storage_load(epoch, progress);
    auto* block = static_cast<DagStorage*>(std::malloc(sizeof(DagStorage)));
    if (block != nullptr) {
        *block = loaded;
    } else {
        // No block to describe the load in: give its region back rather than leak it.
        DagStorage release = loaded;
        orv::storage_release(&release);
    }
    return block;
}

ORVANDELIX_API int32_t orvandelix_storage_is_ok(const DagStorage* storage) {
    return storage->status == STORAGE_OK ? 1 : 0;
}

ORVANDELIX_API int32_t orvandelix_storage_is_hugetlb(const DagStorage* storage) { return storage->hugetlb; }

ORVANDELIX_API void orvandelix_storage_done(DagStorage* storage) { orv::storage_release(storage); }

ORVANDELIX_API void orvandelix_hash_one(const DagStorage* storage, Hash256 header, uint64_t nonce, Hash256* out) {
    // A descriptor that did not load, or was released, has no dataset to read: out stays as it was.
    if (storage->status != STORAGE_OK) return;
    *out = orv::hashimoto(&storage->dataset, header, nonce);
}

}  // extern "C"
