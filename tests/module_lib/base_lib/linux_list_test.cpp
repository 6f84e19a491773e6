/*
 * Tests an intrusive doubly linked list with a sentinel head. Each Item embeds a list_head, and
 * list_entry maps a link back to its Item. The helpers forward and backward walk next and prev
 * until they return to the head, so every check covers both link directions. One test covers the
 * empty head, front and back insertion, and deletion. A randomized test replays 20 rounds of 400
 * operations against std::list.
 */
#include "base_lib/linux_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <list>
#include <random>
#include <vector>

namespace {

// link is not the first member, so list_entry has to account for its offset inside Item.
struct Item {
    int value;
    list_head link;
};

// The walk ends when it arrives back at the sentinel. An empty list yields an empty vector.
std::vector<int> forward(const list_head* head) {
    std::vector<int> out;
    for (const list_head* p = head->next; p != head; p = p->next)
        out.push_back(list_entry(const_cast<list_head*>(p), Item, link)->value);
    return out;
}

std::vector<int> backward(const list_head* head) {
    std::vector<int> out;
    for (const list_head* p = head->prev; p != head; p = p->prev)
        out.push_back(list_entry(const_cast<list_head*>(p), Item, link)->value);
    return out;
}

TEST(LinuxList, FreshHeadIsEmptyAndDelNullsLinks) {
    list_head head;
    INIT_LIST_HEAD(&head);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);

    Item a{1, {}};
    Item b{2, {}};
    list_add_tail(&a.link, &head);
    // list_add links the item right after the head, and list_add_tail links it right before the
    // head. Adding a at the back and then b at the front gives the order {2, 1}.
    list_add(&b.link, &head);
    EXPECT_FALSE(list_empty(&head));
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 1}));

    list_del(&b.link);
    // The test expects list_del to null both links of the removed node, not just unlink it.
    EXPECT_EQ(b.link.next, nullptr);
    EXPECT_EQ(b.link.prev, nullptr);
    list_del(&a.link);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_EQ(head.prev, &head);
}

// Random inserts at the front, back and after/before any element, and random
// removals, checked after every step against std::list in both directions.
TEST(LinuxList, MatchesStdListUnderRandomOperations) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        list_head head;
        INIT_LIST_HEAD(&head);
        // std::deque::push_back keeps existing elements in place, so the list nodes stay valid. A
        // std::vector could reallocate and leave the links pointing at freed storage.
        std::deque<Item> storage;  // stable addresses
        std::list<Item*> model;
        int next_value = 0;
        for (int step = 0; step < 400; ++step) {
            // Ops 0 to 2 insert (0 at the front, 1 at the back, 2 relative to an element) and ops
            // 3 to 4 remove one. An empty model always takes the front insert, so there is always
            // an element to pick from.
            const int op = static_cast<int>(rng() % 5);
            if (op <= 2 || model.empty()) {
                storage.push_back(Item{next_value++, {}});
                Item* item = &storage.back();
                if (op == 0 || model.empty()) {
                    list_add(&item->link, &head);
                    model.push_front(item);
                } else if (op == 1) {
                    list_add_tail(&item->link, &head);
                    model.push_back(item);
                } else {
                    auto pos = std::next(model.begin(), static_cast<long>(rng() % model.size()));
                    if (rng() % 2) {
                        // Passing an element's link as the head inserts relative to that element.
                        // list_add places the new item after it, and list_add_tail places it
                        // before it. std::list mirrors this with insert(next(pos)) and
                        // insert(pos).
                        list_add(&item->link, &(*pos)->link);  // after pos
                        model.insert(std::next(pos), item);
                    } else {
                        list_add_tail(&item->link, &(*pos)->link);  // before pos
                        model.insert(pos, item);
                    }
                }
            } else {
                auto pos = std::next(model.begin(), static_cast<long>(rng() % model.size()));
                list_del(&(*pos)->link);
                model.erase(pos);
            }
            std::vector<int> expect;
            for (Item* item : model) expect.push_back(item->value);
            // ASSERT ends the test at the first divergence, so later steps do not run on a broken
            // list.
            ASSERT_EQ(forward(&head), expect);
            std::vector<int> reversed(expect.rbegin(), expect.rend());
            ASSERT_EQ(backward(&head), reversed);
            ASSERT_EQ(list_empty(&head), model.empty());
        }
    }
}

}  // namespace
