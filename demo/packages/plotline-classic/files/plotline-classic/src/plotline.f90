module plotline
    implicit none
    private
    public :: pl_line_svg

contains

    subroutine pl_line_svg(file, x, y)
        character(len=*), intent(in) :: file
        real, intent(in) :: x(:), y(:)
        integer :: u, i
        open(newunit=u, file=file, status='replace')
        write(u, '(a)') '<svg xmlns="http://www.w3.org/2000/svg">'
        do i = 1, size(x) - 1
            write(u, '(a, 4(f0.2, a))') '<line x1="', x(i), '" y1="', y(i), &
                '" x2="', x(i + 1), '" y2="', y(i + 1), '" stroke="black"/>'
        end do
        write(u, '(a)') '</svg>'
        close(u)
    end subroutine pl_line_svg

end module plotline
