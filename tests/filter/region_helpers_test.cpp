/*
 * Runs the block-copy, mask-lookup and output-redirect helpers of ImageFilterBase on small images
 * whose bytes encode their own position. For the copy, a request goes through ClipImage, either as
 * a flat record or as a tree of image descriptions, and the whole output buffer is compared with
 * one built independently by ExpectedOutput. One table of rectangles feeds both forms, so they
 * must agree on clamping, while their validity checks are tested apart because they differ.
 * Records and trees hold raw pixel addresses, so the buffers must outlive each call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter_base/image_filter_base.h"
#include "support/host_tree.h"

namespace FilterSpace {
namespace {

using testing::AddImageNode;
using testing::Image;

// Fill for output bytes that no copy should reach. In the 10 x 6 test image the largest byte is 5
// * 31 + 31 = 186, so 0xEE (238) there can't be a copied byte.
constexpr std::uint8_t kUntouched = 0xEE;

// Every byte of the input tells where it came from, so a copied block shows its origin.
Image NumberedImage(std::int32_t w, std::int32_t h, std::int32_t bytesPerPixel = 3) {
    Image image;
    image.width = w;
    image.height = h;
    image.stride = w * bytesPerPixel + 2;  // padding, so a stride mix-up shows
    image.pixels.resize(static_cast<std::size_t>(image.stride) * h);
    // Padding is numbered too, so a copy that runs past the pixels of a row brings along bytes the
    // comparison will notice. Row 2, byte 6 holds 2 * 31 + 6 = 68; larger sums wrap modulo 256.
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t i = 0; i < image.stride; ++i)
            image.pixels[y * image.stride + i] = static_cast<std::uint8_t>(y * 31 + i);
    return image;
}

// What the output must hold after a block (x, y, w, h) of the input went to its first pixel.
std::vector<std::uint8_t> ExpectedOutput(const Image& in, std::int32_t outStride, std::int32_t outRows,
                                         std::int32_t bytesPerPixel, std::int32_t x, std::int32_t y,
                                         std::int32_t w, std::int32_t h) {
    // Starting from the fill value makes the comparison cover row padding and the rows below the
    // block as well as the copied pixels.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(outStride) * outRows, kUntouched);
    // Source rows advance by the input stride and target rows by outStride. For the block (8, 0,
    // 2, 1) of a 3-byte image, 6 bytes move from source offset 24 to offset 0.
    for (std::int32_t row = 0; row < h; ++row)
        std::memcpy(&out[row * outStride], &in.pixels[(y + row) * in.stride + x * bytesPerPixel],
                    static_cast<std::size_t>(w) * bytesPerPixel);
    return out;
}

// The record keeps bare addresses of both buffers, so neither vector may be resized or destroyed
// while the record is in use.
filtersettings RecordFor(Image& in, std::vector<std::uint8_t>& out, std::int32_t outStride) {
    filtersettings s;
    s.Width = in.width;
    s.Height = in.height;
    s.InStride = in.stride;
    s.OutStride = outStride;
    // Three channels in 24 bits is the default for these tests; a test of another format
    // overwrites the four fields after the call.
    s.InChannelCount = s.OutChannelCount = 3;
    s.InPixelSize = s.OutPixelSize = 24;
    s.InData = in.address();
    s.OutData = reinterpret_cast<std::intptr_t>(out.data());
    return s;
}

// A requested rectangle and the block it must turn into. The start is clamped first and the size
// is then measured from the clamped start: columns -5 with width 3 give 0 with width 3, not a
// width shortened by 5. Column 8 with width 5 in a 10-pixel row leaves 10 - 8 = 2.
struct RectangleCase {
    const char* what;
    std::int32_t sx, sy, sw, sh;
    std::int32_t x, y, w, h;  // the block the rule must choose
};

// Image 10 x 6.
const RectangleCase kRectangleCases[] = {
    {"negative start is cut to 0", -5, 1, 3, 2, 0, 1, 3, 2},
    {"width reaching past the edge stops there", 8, 0, 5, 1, 8, 0, 2, 1},
    {"start past the edge becomes the last column", 12, 0, 3, 1, 9, 0, 1, 1},
    {"zero width reaches to the edge", 3, 0, 0, 1, 3, 0, 7, 1},
    {"negative width reaches to the edge", 3, 0, -4, 1, 3, 0, 7, 1},
    {"zero height reaches to the bottom", 0, 2, 1, 0, 0, 2, 1, 4},
    {"negative row start is cut to 0", 0, -3, 2, 2, 0, 0, 2, 2},
    {"row start past the bottom becomes the last row", 0, 9, 2, 3, 0, 5, 2, 1},
    {"inner block lands at the output's first pixel", 4, 2, 3, 2, 4, 2, 3, 2},
    {"whole image", 0, 0, 0, 0, 0, 0, 10, 6},
};

TEST(ClipImageRecord, RectangleRule) {
    for (const auto& c : kRectangleCases) {
        SCOPED_TRACE(c.what);
        Image in = NumberedImage(10, 6);
        // 35 bytes against the input's 32, so using one stride for the other misplaces the data
        // from the second row on.
        const std::int32_t outStride = 10 * 3 + 5;
        std::vector<std::uint8_t> out(outStride * 6, kUntouched);
        filtersettings s = RecordFor(in, out, outStride);
        ImageFilterBase::ClipImage(&s, c.sx, c.sy, c.sw, c.sh);
        // Compares the full buffer, so a stray write outside the block fails as surely as a wrong
        // pixel inside it.
        EXPECT_EQ(out, ExpectedOutput(in, outStride, 6, 3, c.x, c.y, c.w, c.h));
    }
}

// One output buffer serves the successive refusals. That works because each must leave it as it
// was, and a write by one would also show in the checks after it.
TEST(ClipImageRecord, CopiesNothingWhenRefused) {
    Image in = NumberedImage(10, 6);
    const std::vector<std::uint8_t> untouched(30 * 6, kUntouched);
    std::vector<std::uint8_t> out = untouched;

    filtersettings s = RecordFor(in, out, 30);
    // Only the output side changes, leaving 24 bits against 32; the copy moves bytes without
    // converting them.
    s.OutPixelSize = 32;
    ImageFilterBase::ClipImage(&s, 0, 0, 0, 0);
    EXPECT_EQ(out, untouched) << "pixel sizes differ";

    // A fresh record drops the previous spoiled field, so each refusal has a single cause.
    s = RecordFor(in, out, 30);
    s.Width = 0;
    ImageFilterBase::ClipImage(&s, 0, 0, 0, 0);
    EXPECT_EQ(out, untouched) << "empty image";

    s = RecordFor(in, out, 30);
    s.InChannelCount = -3;
    ImageFilterBase::ClipImage(&s, 0, 0, 0, 0);
    EXPECT_EQ(out, untouched) << "negative pixel width";

    // The cast selects the record overload, since a bare nullptr would fit the tree overload
    // equally well. The test passes if the call returns.
    ImageFilterBase::ClipImage(static_cast<const filtersettings*>(nullptr), 0, 0, 0, 0);
}

TEST(ClipImageRecord, UsesChannelCountAsBytesPerPixel) {
    // Four bytes per pixel with the pixel sizes equal: the record form trusts InChannelCount.
    Image in = NumberedImage(5, 2, 4);
    std::vector<std::uint8_t> out(20 * 2, kUntouched);
    filtersettings s = RecordFor(in, out, 20);
    s.InChannelCount = s.OutChannelCount = 4;
    s.InPixelSize = s.OutPixelSize = 32;
    // Zero sizes reach to the edges: 5 - 2 = 3 columns and 2 - 1 = 1 row. The input stride is 5 *
    // 4 + 2 = 22, so reading starts at byte 22 + 2 * 4 = 30.
    ImageFilterBase::ClipImage(&s, 2, 1, 0, 0);
    EXPECT_EQ(out, ExpectedOutput(in, 20, 2, 4, 2, 1, 3, 1));
}

// A tree over two host images; descriptions can be edited per case.
struct TreeFixture {
    // The tree stores the addresses of these two buffers, so they must keep their place and size
    // for as long as root is used.
    Image in;
    std::vector<std::uint8_t> out;
    std::int32_t outStride;
    xml_node root{nullptr, u"", u"", u""};

    // The output gets 3 bytes of padding where NumberedImage gives 2, so the strides differ: 33
    // and 32 for ten 24-bit pixels.
    TreeFixture(std::int32_t w, std::int32_t h, std::int32_t pixelSize = 24)
        : in(NumberedImage(w, h, pixelSize / 8)),
          out(static_cast<std::size_t>(w * (pixelSize / 8) + 3) * h, kUntouched),
          outStride(w * (pixelSize / 8) + 3) {
        AddImageNode(root, u"InputImage0", w, h, in.stride, pixelSize / 8, pixelSize, in.address());
        AddImageNode(root, u"OutputImage0", w, h, outStride, pixelSize / 8, pixelSize,
                     reinterpret_cast<std::intptr_t>(out.data()));
    }
    // Valid only while the tree has a child of that name: the pointer starts as null and is
    // dereferenced without a test. Edits that remove an image node must therefore go through root.
    xml_node& Node(const char16_t* name) {
        xml_node* n = nullptr;
        root.XmlGetChildByName(n, name);
        return *n;
    }
    std::vector<std::uint8_t> Expected(std::int32_t bpp, std::int32_t x, std::int32_t y, std::int32_t w,
                                       std::int32_t h) const {
        // The row count comes from the real buffer, 198 / 33 = 6 for a 10 x 6 image, so editing
        // Width or Height in the tree doesn't change what is expected.
        return ExpectedOutput(in, outStride, static_cast<std::int32_t>(out.size()) / outStride, bpp, x, y, w, h);
    }
};

TEST(ClipImageTree, RectangleRule) {
    for (const auto& c : kRectangleCases) {
        SCOPED_TRACE(c.what);
        TreeFixture f(10, 6);
        ImageFilterBase::ClipImage(&f.root, c.sx, c.sy, c.sw, c.sh);
        EXPECT_EQ(f.out, f.Expected(3, c.x, c.y, c.w, c.h));
    }
}

TEST(ClipImageTree, BytesPerPixelFromPixelSize) {
    // 32 bits per pixel makes 4 bytes, and both nodes first carry ChannelCount 4.
    TreeFixture f(6, 2, 32);
    f.Node(u"InputImage0").XmlSetChildValueByName(u"ChannelCount", 3);  // ignored by this form
    ImageFilterBase::ClipImage(&f.root, 2, 0, 1, 1);
    // The block starts 2 x 4 bytes into the source row.
    EXPECT_EQ(f.out, f.Expected(4, 2, 0, 1, 1));
    // A direct check beside the computed one: with 3 bytes per pixel the block would have started
    // at byte 6 instead of 8.
    EXPECT_EQ(f.out[0], f.in.pixels[8]);
}

// Two oblong sizes tell height from width. Row 70 must become 49 in the 100 x 50 image and stay 70
// in the 50 x 100 one; a bound taken from the width would give the opposite results.
TEST(ClipImageTree, OutputSizeBoundsTheRectangle) {
    struct Case {
        std::int32_t width, height, sy, expectedRow;
    } cases[] = {{100, 50, 70, 49}, {50, 100, 70, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TreeFixture f(c.width, c.height);
        ImageFilterBase::ClipImage(&f.root, 0, c.sy, 1, 1);
        EXPECT_EQ(f.out, f.Expected(3, 0, c.expectedRow, 1, 1));
    }

    // Input 10 x 6 described, output 4 x 3: the output's size is the one that counts.
    TreeFixture f(10, 6);
    f.Node(u"OutputImage0").XmlSetChildValueByName(u"Width", 4);
    f.Node(u"OutputImage0").XmlSetChildValueByName(u"Height", 3);
    // From (2, 1) the output's size leaves 4 - 2 = 2 columns and 3 - 1 = 2 rows, where the input's
    // size would have allowed 8 and 5.
    ImageFilterBase::ClipImage(&f.root, 2, 1, 0, 0);
    EXPECT_EQ(f.out, f.Expected(3, 2, 1, 2, 2));
}

// Each case makes one edit to a valid pair of descriptions and says whether the copy still
// happens. A difference in ChannelCount alone is accepted, because this form takes its pixel width
// from PixelSize.
TEST(ClipImageTree, Checks) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing and
        // receive the fixture they edit.
        void (*edit)(TreeFixture&);
        bool copies;
    } cases[] = {
        {"valid descriptions", [](TreeFixture&) {}, true},
        {"ChannelCount differs", [](TreeFixture& f) { f.Node(u"OutputImage0").XmlSetChildValueByName(u"ChannelCount", 1); }, true},
        {"no InputImage0", [](TreeFixture& f) { f.root.XmlRemoveChildByName(u"InputImage0"); }, false},
        {"no OutputImage0", [](TreeFixture& f) { f.root.XmlRemoveChildByName(u"OutputImage0"); }, false},
        {"input without Data", [](TreeFixture& f) { f.Node(u"InputImage0").XmlRemoveChildByName(u"Data"); }, false},
        {"output without Stride", [](TreeFixture& f) { f.Node(u"OutputImage0").XmlRemoveChildByName(u"Stride"); }, false},
        {"input Data 0", [](TreeFixture& f) { f.Node(u"InputImage0").XmlSetChildAddressByName(u"Data", 0); }, false},
        {"output Data 0", [](TreeFixture& f) { f.Node(u"OutputImage0").XmlSetChildAddressByName(u"Data", 0); }, false},
        {"Packed differs", [](TreeFixture& f) { f.Node(u"OutputImage0").XmlSetChildValueByName(u"Packed", 0); }, false},
        {"Interleaved differs", [](TreeFixture& f) { f.Node(u"InputImage0").XmlSetChildValueByName(u"Interleaved", 0); }, false},
        {"PixelSize differs", [](TreeFixture& f) { f.Node(u"OutputImage0").XmlSetChildValueByName(u"PixelSize", 32); }, false},
        {"empty image", [](TreeFixture& f) { f.Node(u"OutputImage0").XmlSetChildValueByName(u"Height", 0); }, false},
        {"negative pixel size", [](TreeFixture& f) {
             // Both sides get the same negative size, so the test for differing sizes can't be
             // what refuses it; only the sign is left as the reason.
             f.Node(u"InputImage0").XmlSetChildValueByName(u"PixelSize", -24);
             f.Node(u"OutputImage0").XmlSetChildValueByName(u"PixelSize", -24);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TreeFixture f(5, 4);
        c.edit(f);
        // Starting at (1, 1) in a 5 x 4 image, the valid cases copy 4 columns and 3 rows.
        ImageFilterBase::ClipImage(&f.root, 1, 1, 0, 0);
        if (c.copies)
            EXPECT_EQ(f.out, f.Expected(3, 1, 1, 4, 3));
        else
            EXPECT_EQ(f.out, std::vector<std::uint8_t>(f.out.size(), kUntouched));
    }
    ImageFilterBase::ClipImage(static_cast<const xml_node*>(nullptr), 0, 0, 0, 0);
}

// Separates three outcomes: no tree fails and leaves the variable alone, a tree without a mask
// node succeeds with address 0, and a mask node without Data fails but still sets 0. A caller must
// therefore look at the result as well as the address.
TEST(GetMaskPtr, ReadsTheMaskAddress) {
    const std::intptr_t unchanged = 12345;
    std::intptr_t mask = unchanged;
    EXPECT_FALSE(ImageFilterBase::GetMaskPtr(nullptr, mask));
    EXPECT_EQ(mask, unchanged);

    xml_node root(nullptr, u"", u"", u"");
    EXPECT_TRUE(ImageFilterBase::GetMaskPtr(&root, mask));
    EXPECT_EQ(mask, 0);

    root.XmlAddTag(u"mask");
    // Put back to a nonzero value, since the call before left 0 and the next check has to show
    // that this call wrote it.
    mask = unchanged;
    EXPECT_FALSE(ImageFilterBase::GetMaskPtr(&root, mask));
    EXPECT_EQ(mask, 0);

    // An address beyond 32 bits survives the text form.
    const std::intptr_t address = static_cast<std::intptr_t>(0x7ffd12345678);
    // The mask node is the root's only child here, so back() finds it.
    root.children.back()->XmlSetChildAddressByName(u"Data", address);
    EXPECT_TRUE(ImageFilterBase::GetMaskPtr(&root, mask));
    EXPECT_EQ(mask, address);
}

TEST(UpdateDestinationPointer, RewritesStrideAndData) {
    const std::intptr_t address = static_cast<std::intptr_t>(0xffff800012345678);  // negative as signed
    // Looks the node up again at each use, so the checks work on the tree's current state, and on
    // the marshalled copy too.
    auto outputOf = [](xml_node& root) {
        xml_node* n = nullptr;
        root.XmlGetChildByName(n, u"OutputImage0");
        return n;
    };

    xml_node root(nullptr, u"", u"", u"");
    // The two nodes carry different addresses, 100 and 200, so an update that hit the input would
    // show.
    AddImageNode(root, u"InputImage0", 4, 4, 12, 3, 24, 100);
    AddImageNode(root, u"OutputImage0", 4, 4, 12, 3, 24, 200);
    ImageFilterBase::UpdateDestinationPointer(&root, 64, address);
    EXPECT_EQ(outputOf(root)->XmlGetChildStringValueByName(u"Stride"), u"64");
    std::intptr_t data = 0;
    ASSERT_TRUE(outputOf(root)->XmlGetChildValueByName(u"Data", data));
    EXPECT_EQ(data, address);
    EXPECT_EQ(root.children[0]->XmlGetChildStringValueByName(u"Data"), u"100") << "input untouched";

    // Without Data only the stride changes.
    outputOf(root)->XmlRemoveChildByName(u"Data");
    // Stride is handled before Data: a missing Data still lets the new stride through, while the
    // next step shows that a missing Stride stops both.
    ImageFilterBase::UpdateDestinationPointer(&root, 48, address);
    EXPECT_EQ(outputOf(root)->XmlGetChildStringValueByName(u"Stride"), u"48");
    EXPECT_FALSE(outputOf(root)->XmlIsChildExist(u"Data"));

    // Without Stride nothing changes, not even Data.
    outputOf(root)->XmlRemoveChildByName(u"Stride");
    // Data is added back with a known value, so that its staying at 200 can be observed.
    outputOf(root)->XmlSetChildAddressByName(u"Data", 200);
    ImageFilterBase::UpdateDestinationPointer(&root, 96, address);
    EXPECT_FALSE(outputOf(root)->XmlIsChildExist(u"Stride"));
    EXPECT_EQ(outputOf(root)->XmlGetChildStringValueByName(u"Data"), u"200");

    // A tree read back from its marshalled form has its parent links rebuilt.
    xml_node copy(root.XML_Tree_Marshal().get());
    // The original lost its Stride above, and without one the update would leave Data alone, so
    // the copy needs it before the call.
    outputOf(copy)->XmlSetChildValueByName(u"Stride", 12);
    ImageFilterBase::UpdateDestinationPointer(&copy, 30, address);
    ASSERT_TRUE(outputOf(copy)->XmlGetChildValueByName(u"Data", data));
    EXPECT_EQ(data, address);

    // No OutputImage0, or no tree: nothing happens.
    xml_node bare(nullptr, u"", u"", u"");
    AddImageNode(bare, u"InputImage0", 4, 4, 12, 3, 24, 100);
    ImageFilterBase::UpdateDestinationPointer(&bare, 1, 2);
    // The input's stride is still 12, so the call didn't fall back to another image node when the
    // output was absent.
    EXPECT_EQ(bare.children[0]->XmlGetChildStringValueByName(u"Stride"), u"12");
    ImageFilterBase::UpdateDestinationPointer(nullptr, 1, 2);
}

}  // namespace
}  // namespace FilterSpace
