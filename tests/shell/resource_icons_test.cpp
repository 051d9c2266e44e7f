/*
 * Renders icons by their resource number and judges them by sampled pixels. PixelOf takes one
 * pixel from a 32-pixel rendering and Distance compares two colours, so the coordinates in the
 * ball tests hold for that size only. Colours are checked against limits and margins, not exact
 * values, which leaves room for small changes in shade or smoothing.
 */
#include "resources/resource_ids.h"
#include "shell/resource_icons.h"

#include <QColor>
#include <QImage>
#include <cmath>
#include <gtest/gtest.h>
#include <utility>

namespace {

// Renders afresh on each call. x and y run from 0 to 31; outside that range Qt returns an invalid
// colour.
QColor PixelOf(int iconId, int x, int y) {
    return shell::RenderResourceIcon(iconId, 32).toImage().pixelColor(x, y);
}

// Straight-line distance in RGB, from 0 to about 441 for black against white. Alpha is left out.
double Distance(const QColor& a, const QColor& b) {
    const double dr = a.red() - b.red();
    const double dg = a.green() - b.green();
    const double db = a.blue() - b.blue();
    return std::sqrt(dr * dr + dg * dg + db * db);
}

TEST(ResourceIcons, EveryIconResourceRendersAtTheAskedSize) {
    for (const int id : {res::kIconProgram, res::kIconTray, res::kIconUnitUp,
                         res::kIconUnitSeenByHub, res::kIconUnitDown}) {
        for (const int size : {16, 32, 48}) {
            const QPixmap pixmap = shell::RenderResourceIcon(id, size);
            // Stops the test here, since a null pixmap has no pixels to sample below.
            ASSERT_FALSE(pixmap.isNull()) << id << " at " << size;
            EXPECT_EQ(pixmap.size(), QSize(size, size)) << id;
            // Something is drawn in the middle.
            EXPECT_GT(pixmap.toImage().pixelColor(size / 2, size / 2).alpha(), 200) << id;
        }
        EXPECT_FALSE(shell::ResourceIcon(id).isNull()) << id;
        EXPECT_TRUE(shell::ResourceIcon(id).availableSizes().contains(QSize(16, 16))) << id;
    }
}

TEST(ResourceIcons, NumbersThatAreNoIconGiveNothing) {
    for (const int id : {0, 1, 127, 131, 143, 147, 1038}) {
        EXPECT_TRUE(shell::RenderResourceIcon(id, 32).isNull()) << id;
        EXPECT_TRUE(shell::ResourceIcon(id).isNull()) << id;
    }
    // A valid icon number with size 0 also gives a null pixmap.
    EXPECT_TRUE(shell::RenderResourceIcon(res::kIconUnitUp, 0).isNull());
}

TEST(ResourceIcons, UnitStateBallsAreTellableApartAtTheirCentre) {
    const QColor up = PixelOf(res::kIconUnitUp, 16, 16);
    const QColor seen = PixelOf(res::kIconUnitSeenByHub, 16, 16);
    const QColor down = PixelOf(res::kIconUnitDown, 16, 16);

    // Up: bright green.
    EXPECT_GT(up.green(), 150);
    // The lead over both other channels rules out white or grey, which would pass the brightness
    // check alone.
    EXPECT_GT(up.green(), up.red() + 60);
    EXPECT_GT(up.green(), up.blue() + 60);
    // Seen by the HB7000: red.
    EXPECT_GT(seen.red(), 150);
    EXPECT_GT(seen.red(), seen.green() + 60);
    EXPECT_GT(seen.red(), seen.blue() + 60);
    // Down: still green, but dark.
    EXPECT_GT(down.green(), down.red());
    EXPECT_GT(down.green(), down.blue());
    // Lightness is the mean of the largest and smallest channel: a green of 100 with no red or
    // blue gives 50 and passes, 150 gives 75 and fails.
    EXPECT_LT(down.lightness(), 70);

    EXPECT_GT(Distance(up, seen), 150);
    EXPECT_GT(Distance(up, down), 100);
    EXPECT_GT(Distance(seen, down), 100);
}

TEST(ResourceIcons, GlossyBallsShineAndTheDullOneIsFlat) {
    // The highlight sits up and to the left of the centre.
    for (const int id : {res::kIconUnitUp, res::kIconUnitSeenByHub})
        EXPECT_GT(PixelOf(id, 12, 9).lightness(), PixelOf(id, 16, 16).lightness() + 40) << id;
    // The same two points as above, but here they must be nearly the same colour.
    EXPECT_LT(Distance(PixelOf(res::kIconUnitDown, 12, 9), PixelOf(res::kIconUnitDown, 16, 16)),
              10);
}

TEST(ResourceIcons, UnitBallsAreRoundOnATransparentGround) {
    // The outermost pixels of a 32-pixel image; a ball that filled the square or had a painted
    // background would give them some alpha.
    const std::pair<int, int> corners[] = {{0, 0}, {31, 0}, {0, 31}, {31, 31}};
    for (const int id : {res::kIconUnitUp, res::kIconUnitSeenByHub, res::kIconUnitDown}) {
        for (const auto& [x, y] : corners)
            EXPECT_EQ(PixelOf(id, x, y).alpha(), 0) << id << " at " << x << "," << y;
    }
}

} // namespace
