#include "sampleio_internal.h"

namespace {

// Files are little-endian: on a big-endian host every sample wider than one
// byte is reversed between the file and the buffer.
void swap_samples(wfp *wf, int64_t records)
{
    if (!is_BE() || wf->fbytes < 2)
        return;
    int64_t n = records * wf->nchan;
    for (int64_t i = 0; i < n; ++i)
        bsw(wf->buf + i * wf->fbytes, wf->fbytes);
}

}  // namespace

extern "C" int ibuff(wfp *wf)
{
    if (!wf) {
        wav_error(2, "ibuff", "invalid pointer");
        return -1;
    }
    wf->buffill = 0;
    wf->bufpos = static_cast<int16_t>(chan_offset(wf));
    int r = wav_recsize(wf);
    if (r <= 0 || wf->bufcap < r || wf->recbytes <= 0)
        return -1;
    int64_t records = wf->bufcap / r;
    if ((wf->flags & WF_SEGMENT) && records > wf->segend - wf->bufrec)
        records = wf->segend - wf->bufrec;
    int64_t got = records > 0 ? read_data_cks(wf, records, wf->buf) : 0;
    if (got < 0)
        return static_cast<int>(got);
    if (got > records)
        got = records;
    swap_samples(wf, got);
    if (rfmwv(wf, static_cast<int>(got), 0) < 0)
        return -1;
    wf->buffill = static_cast<int16_t>(got * wf->recbytes);
    wf->flags &= static_cast<uint8_t>(~WF_DIRTY);
    return static_cast<int>(got);
}

extern "C" int obuff(wfp *wf)
{
    if (!wf) {
        wav_error(2, "obuff", "invalid pointer");
        return -1;
    }
    int held = wf->recbytes > 0 ? wf->buffill / wf->recbytes : 0;
    // Whatever happens below, the buffer no longer holds active samples of
    // the records after bufrec: it is refilled before the next use.
    wf->buffill = 0;
    wf->bufpos = static_cast<int16_t>(chan_offset(wf));
    if (!(wf->flags & WF_DIRTY) || held < 1) {
        wf->bufrec += held;
        return 0;
    }
    wf->flags &= static_cast<uint8_t>(~WF_DIRTY);
    if (rfmwv(wf, held, 1) < 0)
        return -1;
    swap_samples(wf, held);
    int64_t written = write_data_cks(wf, held, wf->buf);
    if (written < 0)
        return static_cast<int>(written);
    wf->bufrec += written;
    if (written < held) {
        wav_error(2, "obuff", "Write error");
        return -1;
    }
    return static_cast<int>(written);
}

extern "C" int chgbuf(wfp *wf)
{
    int r = obuff(wf);
    if (r < 0)
        return r;
    return ibuff(wf);
}
